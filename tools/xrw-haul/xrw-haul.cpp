// SPDX-License-Identifier: Apache-2.0
// xrw-haul: runs File hauls from the factory kit and lists its registries.
#include "modules/file/XRWFileHaulParams.h"
#include "tools/xrw-haul/XRWHaulRunnerHandler.h"
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"
#include "tools/xrw-haul/XRWProgressBar.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <exception>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef XRW_HAUL_VERSION
#define XRW_HAUL_VERSION "unknown"
#endif

namespace {

using namespace XRW;

const int exitSuccess = 0;
const int exitHaulFailed = 1;
const int exitUsage = 2;

// A signal that ends the runner in the middle of a copy must not leave the temporary file
// behind: remove it, then die of the signal as before.
extern "C" void endOnSignal(int number) {
    XRWCleanupRegistry::removeAll();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void removeTemporaryFilesOnSignals() {
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action = {};
        action.sa_handler = endOnSignal;
        sigemptyset(&action.sa_mask);
        struct sigaction previous;
        // A signal the caller chose to ignore stays ignored.
        if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            ::sigaction(number, &action, nullptr);
        }
    }
}

int usageError(const std::string& reason) {
    std::cerr << "xrw-haul: " << reason << "\nTry 'xrw-haul --help' for more information.\n";
    return exitUsage;
}

// Loads each module; their static registrations fill the kit. Modules stay loaded until the
// process ends, so no registry can outlive the code of a creator it holds.
bool loadModules(const std::vector<std::string>& paths, std::string& error) {
    for (const std::string& path : paths) {
        // dlopen searches the library path for a name without '/'; a module is a file.
        const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
        if (::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            const char* reason = ::dlerror();
            error = "cannot load module '" + path + "': " + (reason ? reason : "unknown error");
            return false;
        }
    }
    return true;
}

template <class Registry>
void printRegistry(std::ostream& out, const char* title, const Registry& registry) {
    out << title << ":";
    for (const std::string& name : registry.localCreatorNames()) {
        out << " " << name;
    }
    for (const std::string& name : registry.agentCreatorNames()) {
        out << " " << name << " (agent)";
    }
    out << "\n";
}

int list() {
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    printRegistry(std::cout, #Kind " " #Role, kit.get##Kind##Role##Multiplexer());
#include "xrw/factory/XRWHaulControlFactory.def"
    std::cout.flush();
    return std::cout ? exitSuccess : exitHaulFailed;
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string::size_type slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

int copy(const XRWHaulRunnerOptions& options) {
    std::string destination = options.destination;
    if (destination != XRWFileHaulParams::standardStreamPath &&
        options.source != XRWFileHaulParams::standardStreamPath && isDirectory(destination)) {
        destination += (destination.back() == '/' ? "" : "/") + baseName(options.source);
    }
    shared_ptr<XRWFileHaulParams> sourceParams =
        boost::make_shared<XRWFileHaulParams>(options.source, options.verify);
    shared_ptr<XRWFileHaulParams> destinationParams =
        boost::make_shared<XRWFileHaulParams>(destination, options.verify);
    shared_ptr<XRWConnectionInfo> sourceInfo =
        boost::make_shared<XRWConnectionInfo>("file", options.source);
    shared_ptr<XRWConnectionInfo> destinationInfo =
        boost::make_shared<XRWConnectionInfo>("file", destination);

    removeTemporaryFilesOnSignals();
    XRWProgressBar bar(STDERR_FILENO, !options.quiet && ::isatty(STDERR_FILENO) == 1);
    intrusive_ptr<XRWHaulRunnerHandler> handler(new XRWHaulRunnerHandler(bar));
    int code;
    std::string text;
    std::chrono::steady_clock::time_point begin;
    std::chrono::steady_clock::time_point end;
    {
        shared_ptr<XRWHaulControl> control =
            XRWFunctionality<XRWHaulControlFactory>::kit().getFileControl(
                XRWEID(), intrusive_ptr<XRWAccessProviderPrototype>(), options.haulName);
        if (!control) {
            return usageError("no File haul control is registered under the name '" +
                              options.haulName + "' (see 'xrw-haul list'; --module loads more)");
        }
        begin = std::chrono::steady_clock::now();
        int result = control->async(handler, "")
                         ->start(sourceInfo, sourceParams, destinationInfo, destinationParams);
        end = std::chrono::steady_clock::now();
        if (handler->completed()) {
            code = handler->result().m_code;
            text = handler->result().m_text;
        } else {
            code = result;
            text = getErrorMessage();
        }
    }
    bar.finish();
    if (code != 0) {
        std::cerr << "xrw-haul: copy failed: "
                  << (text.empty() ? "the haul ended with code " + std::to_string(code) : text)
                  << "\n";
        return exitHaulFailed;
    }
    if (!options.quiet) {
        const double seconds = std::chrono::duration<double>(end - begin).count();
        const std::uint64_t bytes =
            destinationParams->m_bytes != 0 ? destinationParams->m_bytes : handler->lastDone();
        char line[256];
        std::snprintf(line, sizeof line, "xrw-haul: copied %llu bytes in %.3f s (%.1f MB/s)",
                      static_cast<unsigned long long>(bytes), seconds,
                      seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
        std::ostream& out =
            destination == XRWFileHaulParams::standardStreamPath ? std::cerr : std::cout;
        out << line;
        if (options.verify && !destinationParams->m_digest.empty()) {
            out << ", SHA-256 verified " << destinationParams->m_digest;
        }
        out << std::endl;
    }
    return exitSuccess;
}

int run(int argc, char** argv) {
    XRWHaulRunnerOptions options;
    std::string error;
    if (!XRWHaulRunnerOptions::parse(argc, argv, options, error)) {
        return usageError(error);
    }
    if (options.help) {
        std::cout << XRWHaulRunnerOptions::usage();
        return exitSuccess;
    }
    if (options.version) {
        std::cout << "xrw-haul " XRW_HAUL_VERSION "\n";
        return exitSuccess;
    }
    // The runner reports failures itself; the library's own failure lines show with -v, or
    // with the threshold the environment sets.
    if (options.verbosity > 0) {
        Log.setThreshold(4);
    } else if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(1);
    }
    if (!options.configFile.empty() && XRWConfigurationStore::loadFile(options.configFile) != 0) {
        return usageError("cannot load the configuration: " + std::string(getErrorMessage()));
    }
    if (!loadModules(options.modules, error)) {
        return usageError(error);
    }
    return options.command == XRWHaulRunnerOptions::List ? list() : copy(options);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::cerr << "xrw-haul: " << failure.what() << "\n";
    } catch (...) {
        std::cerr << "xrw-haul: unknown failure\n";
    }
    return exitHaulFailed;
}
