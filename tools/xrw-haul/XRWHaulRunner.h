// SPDX-License-Identifier: Apache-2.0
// The commands of the xrw-haul runner: copy, run, list and describe.
#pragma once

#include "tools/xrw-haul/XRWHaulLocation.h"
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"
#include "tools/xrw-haul/XRWJson.h"
#include "tools/xrw-haul/XRWRemoteHauls.h"
#include "tools/xrw-haul/XRWSignalWatcher.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWConnectionInfo.h"

#include "xrw/module/XRWHaulCapabilities.h"
#include "xrw/stream/XRWHaulResults.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace XRW {

// One object per process, on the main thread. loadModules() first, then one command; each
// returns the process's exit status (XRWExitStatus) after writing what the user sees. The
// modules stay loaded until the object is destroyed, after every control and endpoint they
// made is gone.
//
// The search path's modules are loaded when a command needs them: list and describe always;
// copy and run only when no module loaded so far (the linked file module, --module files)
// registers the haul's control under its name, or when a side is on another host. A name
// the loaded modules have already is the one the search path could not take from them (the
// first registration of a name holds it), so the haul run is the same either way.
class XRWHaulRunner {
public:
    XRWHaulRunner(const XRWHaulRunnerOptions& options, XRWSignalWatcher& signals);
    ~XRWHaulRunner();
    XRWHaulRunner(const XRWHaulRunner&) = delete;
    XRWHaulRunner& operator=(const XRWHaulRunner&) = delete;

    // The --module files; a failure ends with XRWExitModuleFailed.
    int loadModules();

    int copy();
    int run();
    int list();
    int describe();

private:
    // The modules of the search path, once: a module there that cannot be used is skipped
    // with a warning and remembered.
    void loadSearchPath();
    // The local control of `kind` registered under `name`, loading the search path first
    // when no module loaded so far registers one; null when none does.
    boost::shared_ptr<XRWHaulControl> localControl(XRWHaulKind kind, const std::string& name);

    // What one haul came to.
    struct Outcome {
        int code = 0;
        std::string text;
        std::uint64_t bytes = 0;
        double seconds = 0;
        bool cancelled = false;            // by a signal
        bool timedOut = false;             // by --timeout
        std::vector<std::string> warnings; // the sides' "warnings" results, one a line
        // What the haul handed back, and what its figures count ("bytes", or the items its
        // capabilities name).
        XRWHaulResults results;
        std::string unit = "bytes";
    };

    // What a step of a command returns to let the command go on (exit statuses are >= 0).
    enum : int { m_goOn = -1 };
    struct CopyPlan;
    // The steps of copy(): the operands (the cp rule for a directory DST), the control, the
    // options the haul must declare, the records; then the report of the outcome.
    int copyOperands(CopyPlan& plan);
    int copyControl(CopyPlan& plan);
    int copyChecks(const CopyPlan& plan);
    int copyRecords(CopyPlan& plan);
    int copyReport(const CopyPlan& plan, Outcome& outcome);
    struct RunPlan;
    // The steps of run(): the kind, the sides' places and the control; the records; the
    // report of the outcome.
    int runControl(RunPlan& plan);
    int runRecords(RunPlan& plan);
    int runReport(const RunPlan& plan, Outcome& outcome);

    // Runs `control` with the records given, with the progress display, the signal cancel
    // and the deadline of the options. `dataOnStandardOutput`: the destination writes
    // standard output, so standard error gets nothing if it is the same file.
    Outcome execute(XRWHaulKind kind, const boost::shared_ptr<XRWHaulControl>& control,
                    boost::shared_ptr<XRWConnectionInfo> sourceInfo,
                    boost::shared_ptr<XRWHaulSerializerBaseParams> sourceParams,
                    boost::shared_ptr<XRWConnectionInfo> destinationInfo,
                    boost::shared_ptr<XRWHaulSerializerBaseParams> destinationParams,
                    bool dataOnStandardOutput);
    // For a haul with a side on another host: the control of kind `kind` and `name` whose
    // endpoints are made on the hosts of `from` and `to`, through the configuration's agent
    // access provider and agent creators (XRWRemoteHauls, loaded here on first use). An empty
    // text, or the error with its exit status in `status` (a usage error, or
    // XRWExitModuleFailed when the plugin cannot be used).
    std::string placedControl(XRWHaulKind kind, const std::string& name,
                              const XRWHaulLocation& from, const XRWHaulLocation& to,
                              boost::shared_ptr<XRWHaulControl>& control, int& status);
    // Refuses (usage error text, empty when fine) options `control` cannot honour.
    // What the control registered under the haul's name in `kind` declared it does.
    XRWHaulCapabilities capabilities(XRWHaulKind kind) const;
    std::string unsupportedOptions(XRWHaulKind kind, const std::string& what) const;
    // Reports the outcome on standard error (a failure) and as the summary on `summaryFd`
    // (unless --quiet without --json, or `summaryAllowed` is false), and returns the exit
    // status. `fields` are the command's own members of the JSON summary; `verified` is
    // appended to the text summary of a success.
    int report(const Outcome& outcome, const std::string& command, int summaryFd,
               bool summaryAllowed, nlohmann::ordered_json fields, const std::string& verified);

    const XRWHaulRunnerOptions& m_options;
    XRWSignalWatcher& m_signals;
    XRWModuleLoader m_loader;
    bool m_searchPathLoaded = false;
    std::vector<std::string> m_skipped; // "PATH: reason" of search-path modules not loaded
    // Hauls between hosts, once the first one is asked for; destroyed before the modules.
    std::unique_ptr<XRWRemoteHauls> m_remote;
};

} // namespace XRW
