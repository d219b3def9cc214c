// SPDX-License-Identifier: Apache-2.0
// xrw-haul: runs File hauls from the factory kit and lists its registries.
#include "modules/file/XRWFileHaulParams.h"
#include "modules/file/XRWReplacementFile.h"
#include "tools/xrw-haul/XRWConfigurationLoader.h"
#include "tools/xrw-haul/XRWExitStatus.h"
#include "tools/xrw-haul/XRWHaulRunnerHandler.h"
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"
#include "tools/xrw-haul/XRWJson.h"
#include "tools/xrw-haul/XRWProgressBar.h"
#include "tools/xrw-haul/XRWProgressJsonLines.h"
#include "tools/xrw-haul/XRWSignalWatcher.h"
#include "tools/xrw-haul/XRWStandardDescriptors.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef XRW_HAUL_VERSION
#define XRW_HAUL_VERSION "unknown"
#endif

namespace {

using namespace XRW;

// Runs in the signal handler: async-signal-safe calls only.
void removeTemporaries() noexcept {
    XRWReplacementFile::removeTemporaryFilesNow();
}

// Writes all of `text` to `fd`; returns 0 or the errno of the failed write.
int writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

void say(const std::string& text) {
    writeAll(STDERR_FILENO, "xrw-haul: " + text + "\n");
}

// Output that a user or a program reads (listing, summary): a failed write is the
// command's failure, as for cp and cat.
int writeOutput(int fd, const std::string& text) {
    const int error = writeAll(fd, text);
    if (error != 0) {
        say(std::string("cannot write ") +
            (fd == STDOUT_FILENO ? "standard output" : "standard error") + ": " +
            std::strerror(error));
        return XRWExitHaulFailed;
    }
    return XRWExitSuccess;
}

int usageError(const std::string& reason) {
    writeAll(STDERR_FILENO,
             "xrw-haul: " + reason + "\nTry 'xrw-haul --help' for more information.\n");
    return XRWExitUsage;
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

struct RegistryListing {
    std::string kind;
    std::string role;
    std::vector<std::string> local;
    std::vector<std::string> agent;
};

template <class Registry>
RegistryListing listingOf(const char* kind, const char* role, const Registry& registry) {
    return RegistryListing{kind, role, registry.localCreatorNames(), registry.agentCreatorNames()};
}

int list(const XRWHaulRunnerOptions& options) {
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    std::vector<RegistryListing> registries;
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    registries.push_back(listingOf(#Kind, #Role, kit.get##Kind##Role##Multiplexer()));
#include "xrw/factory/XRWHaulControlFactory.def"
    std::string text;
    if (options.json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::array();
        for (const RegistryListing& registry : registries) {
            nlohmann::ordered_json creators = nlohmann::ordered_json::array();
            for (const std::string& name : registry.local) {
                creators.push_back({{"name", name}, {"where", "local"}});
            }
            for (const std::string& name : registry.agent) {
                creators.push_back({{"name", name}, {"where", "agent"}});
            }
            document.push_back(
                {{"kind", registry.kind}, {"role", registry.role}, {"creators", creators}});
        }
        text = XRWJson::line(document);
    } else {
        for (const RegistryListing& registry : registries) {
            text += registry.kind + " " + registry.role + ":";
            for (const std::string& name : registry.local) {
                text += " " + name;
            }
            for (const std::string& name : registry.agent) {
                text += " " + name + " (agent)";
            }
            text += "\n";
        }
    }
    return writeOutput(STDOUT_FILENO, text);
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether what `path` names can be read back after the haul wrote it: a regular file, or a
// path that does not exist yet (it becomes one).
bool canBeReadBack(const std::string& path) {
    if (path == XRWFileHaulParams::standardStreamPath) {
        return false;
    }
    struct stat status;
    return ::stat(path.c_str(), &status) != 0 ? errno == ENOENT : S_ISREG(status.st_mode);
}

std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string::size_type slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A display that shows nothing (--quiet, or no terminal without --progress).
class NoProgress : public XRWProgressDisplay {
public:
    void update(std::uint64_t, std::uint64_t) override {}
    void phase(const std::string&) override {}
    void finish(bool, std::uint64_t) override {}
};

std::unique_ptr<XRWProgressDisplay> makeDisplay(XRWHaulRunnerOptions::Progress progress,
                                                bool stderrFree) {
    if (!stderrFree) {
        return std::unique_ptr<XRWProgressDisplay>(new NoProgress());
    }
    switch (progress) {
    case XRWHaulRunnerOptions::Json:
        return std::unique_ptr<XRWProgressDisplay>(new XRWProgressJsonLines(STDERR_FILENO));
    case XRWHaulRunnerOptions::Bar:
        return std::unique_ptr<XRWProgressDisplay>(new XRWProgressBar(STDERR_FILENO, true));
    case XRWHaulRunnerOptions::Auto:
        if (::isatty(STDERR_FILENO) == 1) {
            return std::unique_ptr<XRWProgressDisplay>(new XRWProgressBar(STDERR_FILENO, true));
        }
        break;
    case XRWHaulRunnerOptions::Off:
        break;
    }
    return std::unique_ptr<XRWProgressDisplay>(new NoProgress());
}

std::string failureText(int code, const std::string& text) {
    return text.empty() ? "the haul ended with code " + std::to_string(code) : text;
}

int copy(const XRWHaulRunnerOptions& options, XRWSignalWatcher& signals) {
    const std::string stream = XRWFileHaulParams::standardStreamPath;
    if (options.source == stream && XRWStandardDescriptors::wasClosed(STDIN_FILENO)) {
        say("copy failed: cannot read '-': standard input is closed");
        return XRWExitHaulFailed;
    }
    if (options.destination == stream && XRWStandardDescriptors::wasClosed(STDOUT_FILENO)) {
        say("copy failed: cannot write '-': standard output is closed");
        return XRWExitHaulFailed;
    }
    std::string destination = options.destination;
    if (destination != stream && options.source != stream && isDirectory(destination)) {
        destination += (destination.back() == '/' ? "" : "/") + baseName(options.source);
    }
    if (options.verify && !canBeReadBack(destination)) {
        return usageError("--verify needs a destination that can be read back (a regular file); '" +
                          destination + "' is not one");
    }
    // Standard error that is the same file as the data on standard output gets nothing
    // while the haul runs: a log line, the bar or the summary would land inside the data.
    const bool stderrFree =
        destination != stream || !XRWStandardDescriptors::sameFile(STDOUT_FILENO, STDERR_FILENO);
    if (!stderrFree) {
        Log.setSink([](int, const std::string&) {});
    }

    shared_ptr<XRWFileHaulParams> sourceParams =
        boost::make_shared<XRWFileHaulParams>(options.source, options.verify);
    shared_ptr<XRWFileHaulParams> destinationParams =
        boost::make_shared<XRWFileHaulParams>(destination, options.verify);
    shared_ptr<XRWConnectionInfo> sourceInfo =
        boost::make_shared<XRWConnectionInfo>("file", options.source);
    shared_ptr<XRWConnectionInfo> destinationInfo =
        boost::make_shared<XRWConnectionInfo>("file", destination);

    std::unique_ptr<XRWProgressDisplay> display = makeDisplay(options.progress, stderrFree);
    intrusive_ptr<XRWHaulRunnerHandler> handler(new XRWHaulRunnerHandler(*display));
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
    (void)signals;
    const std::uint64_t bytes =
        destinationParams->m_bytes != 0 ? destinationParams->m_bytes : handler->lastDone();
    display->finish(code == 0, bytes);
    const double seconds = std::chrono::duration<double>(end - begin).count();
    const int summaryFd = destination == stream ? STDERR_FILENO : STDOUT_FILENO;
    const bool summary =
        (!options.quiet || options.json) && (summaryFd != STDERR_FILENO || stderrFree);
    if (code != 0) {
        say("copy failed: " + failureText(code, text));
        if (options.json && summary) {
            nlohmann::ordered_json document = {
                {"result", "failed"}, {"status", static_cast<int>(XRWExitHaulFailed)},
                {"code", code},       {"error", failureText(code, text)},
                {"bytes", bytes},     {"seconds", seconds}};
            writeOutput(summaryFd, XRWJson::line(document));
        }
        return XRWExitHaulFailed;
    }
    if (!summary) {
        return XRWExitSuccess;
    }
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    if (options.json) {
        nlohmann::ordered_json document = {{"result", "ok"},
                                           {"status", static_cast<int>(XRWExitSuccess)},
                                           {"kind", "File"},
                                           {"haul", options.haulName},
                                           {"source", options.source},
                                           {"destination", destination},
                                           {"bytes", bytes},
                                           {"seconds", seconds},
                                           {"rate", rate}};
        if (options.verify) {
            document["verified"] = !destinationParams->m_digest.empty();
            document["sha256"] = destinationParams->m_digest;
        }
        return writeOutput(summaryFd, XRWJson::line(document));
    }
    char line[256];
    std::snprintf(line, sizeof line, "xrw-haul: copied %llu bytes in %.3f s (%.1f MB/s)",
                  static_cast<unsigned long long>(bytes), seconds, rate / 1e6);
    std::string out = line;
    if (options.verify && !destinationParams->m_digest.empty()) {
        out += ", SHA-256 verified " + destinationParams->m_digest;
    }
    return writeOutput(summaryFd, out + "\n");
}

int run(int argc, char** argv) {
    XRWSignalWatcher signals;
    if (!signals.install(removeTemporaries)) {
        say(std::string("cannot set up signal handling: ") + std::strerror(errno));
        return XRWExitHaulFailed;
    }
    XRWHaulRunnerOptions options;
    std::string error;
    if (!XRWHaulRunnerOptions::parse(argc, argv, options, error)) {
        return usageError(error);
    }
    if (options.help) {
        return writeOutput(STDOUT_FILENO, XRWHaulRunnerOptions::usage());
    }
    if (options.version) {
        return writeOutput(STDOUT_FILENO, "xrw-haul " XRW_HAUL_VERSION "\n");
    }
    // The runner reports failures itself; the library's own failure lines show with -v, or
    // with the threshold the environment sets.
    if (options.verbosity > 0) {
        Log.setThreshold(4);
    } else if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(1);
    }
    if (!options.configFile.empty() && !XRWConfigurationLoader::load(options.configFile, error)) {
        return usageError("cannot load the configuration: " + error);
    }
    if (!loadModules(options.modules, error)) {
        say(error);
        return XRWExitModuleFailed;
    }
    return options.command == XRWHaulRunnerOptions::List ? list(options) : copy(options, signals);
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else is opened: no file of the runner may take descriptor 0, 1 or 2.
    if (!XRWStandardDescriptors::secure()) {
        static const char message[] = "xrw-haul: cannot open /dev/null for a closed standard "
                                      "stream\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        return XRWExitHaulFailed;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        say(failure.what());
    } catch (...) {
        say("unknown failure");
    }
    return XRWExitHaulFailed;
}
