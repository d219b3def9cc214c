// SPDX-License-Identifier: Apache-2.0
// The command line of the xrw-haul runner, parsed with Boost.Program_options.
#pragma once

#include <string>
#include <vector>

namespace XRW {

// What the user asked for. parse() fills it or says why the command line is wrong.
struct XRWHaulRunnerOptions {
    enum Command { None, Copy, Run, List, Describe };
    // Auto: a bar when standard error is a terminal; Bar: a bar whatever standard error is;
    // Json: one JSON object a line on standard error; Off: nothing (--quiet without
    // --progress).
    enum Progress { Auto, Bar, Json, Off };

    Command command = None;
    bool help = false;
    bool version = false;
    int verbosity = 0;                // one per -v
    std::string configFile;           // --config, empty when not given
    std::vector<std::string> modules; // --module, in the order given
    bool verify = false;
    // copy: how DST is written (see the file module's record).
    bool preserve = false;    // -p: SRC's mode, ownership, timestamps, xattrs and ACL
    bool inPlace = false;     // --in-place: an existing DST keeps its inode; not atomic
    bool sparseZeros = false; // --sparse-zeros: runs of zero blocks become holes
    bool noSync = false;      // --no-sync: no fsync of DST and its directory
    bool quiet = false;
    bool json = false; // --json: list and the summary as JSON
    Progress progress = Auto;
    int timeoutSeconds = 0;         // --timeout, 0 when not given
    unsigned dataConnections = 0;   // --connections, 0 when not given
    bool haulGiven = false;         // --haul was given
    std::string haulName = "local"; // --haul (copy), NAME (run, describe)
    std::string kind;               // KIND (run, describe), as given
    std::string source;             // copy SRC
    std::string destination;        // copy DST
    // run: -s and -d, KEY=VALUE split at the first '=', in the order given.
    std::vector<std::pair<std::string, std::string>> sourceParameters;
    std::vector<std::pair<std::string, std::string>> destinationParameters;

    // Fills `options` from argv. Returns true, or false with the reason in `error` (a usage
    // error). --help and --version need no command.
    static bool parse(int argc, const char* const argv[], XRWHaulRunnerOptions& options,
                      std::string& error);

    // The text that --help prints.
    static std::string usage();
};

} // namespace XRW
