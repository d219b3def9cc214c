// SPDX-License-Identifier: Apache-2.0
// The exit statuses of the xrw-haul runner, as --help and the manual page document them.
#pragma once

namespace XRW {

// A process that ends by a signal the runner does not turn into a cancel (SIGPIPE,
// SIGXFSZ, SIGUSR1, ...) has no exit status: it ends by that signal, as cp and cat do.
enum XRWExitStatus : int {
    XRWExitSuccess = 0,
    XRWExitHaulFailed = 1,   // the haul ran and failed, or its output could not be written
    XRWExitUsage = 2,        // the command line or the configuration file is wrong
    XRWExitModuleFailed = 3, // a module could not be loaded, is not a module, or was built
                             // against an incompatible library
    XRWExitCancelled = 4,    // SIGINT, SIGTERM, SIGHUP or SIGQUIT cancelled the haul
    XRWExitTimedOut = 5,     // the --timeout deadline passed before the haul ended
    XRWExitWarnings = 6,     // the haul completed, with warnings (printed on standard error):
                             // a file changed while read, an attribute not restored, ...
};

} // namespace XRW
