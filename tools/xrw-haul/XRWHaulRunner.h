// SPDX-License-Identifier: Apache-2.0
// The commands of the xrw-haul runner: copy, run, list and describe.
#pragma once

#include "tools/xrw-haul/XRWHaulRunnerOptions.h"
#include "tools/xrw-haul/XRWJson.h"
#include "tools/xrw-haul/XRWSignalWatcher.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWConnectionInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace XRW {

// One object per process, on the main thread. loadModules() first, then one command; each
// returns the process's exit status (XRWExitStatus) after writing what the user sees. The
// modules stay loaded until the object is destroyed, after every control and endpoint they
// made is gone.
class XRWHaulRunner {
public:
    XRWHaulRunner(const XRWHaulRunnerOptions& options, XRWSignalWatcher& signals);
    ~XRWHaulRunner();
    XRWHaulRunner(const XRWHaulRunner&) = delete;
    XRWHaulRunner& operator=(const XRWHaulRunner&) = delete;

    // The --module files (a failure ends with XRWExitModuleFailed), then the search path (a
    // module there that cannot be used is skipped with a warning and remembered).
    int loadModules();

    int copy();
    int run();
    int list();
    int describe();

private:
    // What one haul came to.
    struct Outcome {
        int code = 0;
        std::string text;
        std::uint64_t bytes = 0;
        double seconds = 0;
        bool cancelled = false; // by a signal
        bool timedOut = false;  // by --timeout
    };

    // Runs `control` with the records given, with the progress display, the signal cancel
    // and the deadline of the options. `dataOnStandardOutput`: the destination writes
    // standard output, so standard error gets nothing if it is the same file.
    Outcome execute(const boost::shared_ptr<XRWHaulControl>& control,
                    boost::shared_ptr<XRWConnectionInfo> sourceInfo,
                    boost::shared_ptr<XRWHaulSerializerBaseParams> sourceParams,
                    boost::shared_ptr<XRWConnectionInfo> destinationInfo,
                    boost::shared_ptr<XRWHaulSerializerBaseParams> destinationParams,
                    bool dataOnStandardOutput);
    // Refuses (usage error text, empty when fine) options `control` cannot honour.
    std::string unsupportedOptions(const boost::shared_ptr<XRWHaulControl>& control,
                                   const std::string& what) const;
    // Reports the outcome on standard error (a failure) and as the summary on `summaryFd`
    // (unless --quiet without --json, or `summaryAllowed` is false), and returns the exit
    // status. `fields` are the command's own members of the JSON summary; `verified` is
    // appended to the text summary of a success.
    int report(const Outcome& outcome, const std::string& command, int summaryFd,
               bool summaryAllowed, nlohmann::ordered_json fields, const std::string& verified);

    const XRWHaulRunnerOptions& m_options;
    XRWSignalWatcher& m_signals;
    XRWModuleLoader m_loader;
    std::vector<std::string> m_skipped; // "PATH: reason" of search-path modules not loaded
};

} // namespace XRW
