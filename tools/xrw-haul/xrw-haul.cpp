// SPDX-License-Identifier: Apache-2.0
// xrw-haul: runs hauls of any module, lists the factory kit's registries and describes a
// haul's parameters.
#include "tools/xrw-haul/XRWConfigurationLoader.h"
#include "tools/xrw-haul/XRWExitStatus.h"
#include "tools/xrw-haul/XRWHaulRunner.h"
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"
#include "tools/xrw-haul/XRWSignalWatcher.h"
#include "tools/xrw-haul/XRWStandardDescriptors.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/runtime/XRWLogger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

#ifndef XRW_HAUL_VERSION
// Prepares the process, reads the command line and hands the chosen command to the runner, whose
// result becomes the exit status. The order matters: the standard descriptors are secured before
// anything is opened, and the signals are blocked before other threads start, since a thread
// inherits its creator's signal mask. Help and version return before any configuration or module
// is loaded. Exceptions that leave run() end in main() as a message and a failure status.
#define XRW_HAUL_VERSION "unknown"
#endif

namespace {

using namespace XRW;

// Runs in the signal handler: async-signal-safe calls only.
void removeTemporaries() noexcept {
    XRWCleanupRegistry::removeAll();
}

// Resumes after a short write or EINTR and gives up silently on another error, because a failed
// diagnostic has nowhere else to go.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

int usageError(const std::string& reason) {
    writeAll(STDERR_FILENO,
             "xrw-haul: " + reason + "\nTry 'xrw-haul --help' for more information.\n");
    return XRWExitUsage;
}

// --help and --version: a failed write fails the command.
int print(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            writeAll(STDERR_FILENO, std::string("xrw-haul: cannot write standard output: ") +
                                        std::strerror(errno) + "\n");
            return XRWExitHaulFailed;
        }
        done += static_cast<std::size_t>(put);
    }
    return XRWExitSuccess;
}

int run(int argc, char** argv) {
    // Declared before the runner, so it is destroyed after it; its destructor disarms the cancel,
    // while the detached signal thread goes on.
    XRWSignalWatcher signals;
    if (!signals.install(removeTemporaries)) {
        writeAll(STDERR_FILENO, std::string("xrw-haul: cannot set up signal handling: ") +
                                    std::strerror(errno) + "\n");
        return XRWExitHaulFailed;
    }
    XRWHaulRunnerOptions options;
    std::string error;
    if (!XRWHaulRunnerOptions::parse(argc, argv, options, error)) {
        return usageError(error);
    }
    if (options.help) {
        return print(XRWHaulRunnerOptions::usage());
    }
    if (options.version) {
        return print("xrw-haul " XRW_HAUL_VERSION "\n");
    }
    // The runner reports failures itself; the library's own failure lines show with -v, or
    // with the threshold the environment sets.
    if (options.verbosity > 0) {
        // -v wins over XRW_LOG_LEVEL. With neither, the threshold is 1; with only the variable
        // set, even to an empty text, the threshold is left alone here.
        Log.setThreshold(4);
    } else if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(1);
    }
    // Loaded after the threshold is set and before the runner and its modules exist. A
    // configuration that cannot be loaded counts as a usage error.
    if (!options.configFile.empty() && !XRWConfigurationLoader::load(options.configFile, error)) {
        return usageError("cannot load the configuration: " + error);
    }
    XRWHaulRunner runner(options, signals);
    const int loaded = runner.loadModules();
    if (loaded != XRWExitSuccess) {
        return loaded;
    }
    switch (options.command) {
    case XRWHaulRunnerOptions::Copy:
        return runner.copy();
    case XRWHaulRunnerOptions::Run:
        return runner.run();
    case XRWHaulRunnerOptions::List:
        return runner.list();
    case XRWHaulRunnerOptions::Describe:
        return runner.describe();
    case XRWHaulRunnerOptions::None:
        break;
    }
    // Reached for None only after the configuration and the modules have loaded, so a failure
    // there is reported first.
    return usageError("no command given");
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else is opened: no file of the runner may take descriptor 0, 1 or 2.
    if (!XRWStandardDescriptors::secure()) {
        // Written from a static array without allocating; the result is dropped because descriptor
        // 2 may itself be closed. The size less 1 leaves out the terminating null.
        static const char message[] = "xrw-haul: cannot open /dev/null for a closed standard "
                                      "stream\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        return XRWExitHaulFailed;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        writeAll(STDERR_FILENO, std::string("xrw-haul: ") + failure.what() + "\n");
    } catch (...) {
        writeAll(STDERR_FILENO, "xrw-haul: unknown failure\n");
    }
    return XRWExitHaulFailed;
}
