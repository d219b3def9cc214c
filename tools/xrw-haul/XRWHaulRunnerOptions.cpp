// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <sstream>

namespace XRW {

namespace po = boost::program_options;

namespace {

po::options_description visibleOptions() {
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help,h", "print this help and exit")
        ("version", "print the version and exit")
        ("verbose,v", po::bool_switch(), "write the library's trace lines to standard error")
        ("config", po::value<std::string>()->value_name("FILE"),
         "load the runtime configuration from FILE (at most 1 MiB)")
        ("module", po::value<std::vector<std::string>>()->value_name("PATH")->composing(),
         "load the module PATH before the command, so that its creators are registered "
         "(may be given more than once)")
        ("verify", po::bool_switch(), "copy: compare SHA-256 digests of what was read and what was written; "
         "the destination is replaced only when they agree (DST must be a file that can be read back)")
        ("quiet,q", po::bool_switch(), "no summary, and no progress unless --progress is given")
        ("progress", po::value<std::string>()->value_name("[=json]"),
         "show progress on standard error even when it is not a terminal; --progress=json writes "
         "one JSON object a line (phase, bytes, total, rate, seconds) instead of the bar")
        ("json", po::bool_switch(), "write the listing and the final summary as JSON")
        ("haul", po::value<std::string>()->value_name("NAME"),
         "copy: use the File haul control registered as NAME (default: local)");
    // clang-format on
    return options;
}

// Boost gives an option with an implicit value the next word as its value ("--progress
// list" would swallow the command); a bare --progress is therefore rewritten before parsing.
std::vector<std::string> normalised(int argc, const char* const argv[]) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        words.push_back(word == "--progress" ? "--progress=bar" : word);
    }
    return words;
}

} // namespace

std::string XRWHaulRunnerOptions::usage() {
    std::ostringstream text;
    text << "Usage: xrw-haul [OPTIONS] copy [--verify] [--haul NAME] SRC DST\n"
            "       xrw-haul [OPTIONS] list\n"
            "Run hauls from the factory kit and list its registries.\n"
            "\n"
            "copy  runs a File haul from SRC to DST. '-' is standard input (SRC) or standard\n"
            "      output (DST); a DST that is a directory receives SRC's name.\n"
            "list  prints the 24 registries of the factory kit with the creator names in each.\n"
            "\n"
         << visibleOptions()
         << "\n"
            "What copy guarantees:\n"
            "  DST is written to a hidden temporary file beside it (.NAME.xrw-XXXXXX) and\n"
            "  renamed over DST only when every byte was written (and, with --verify, the\n"
            "  digests agree); when the haul fails DST keeps what it held. A rename gives DST\n"
            "  a new inode: other hard links to the old file keep the old content. Devices,\n"
            "  FIFOs and sockets are written in place.\n"
            "  Every signal that ends xrw-haul removes the temporary file first, and the\n"
            "  process then ends by that signal; only SIGKILL cannot be caught, and what it\n"
            "  leaves is the temporary name above, safe to delete. SIGINT, SIGTERM, SIGHUP and\n"
            "  SIGQUIT cancel the running haul (status 4); a second one ends it at once.\n"
            "  Signals ignored by the caller (nohup) stay ignored.\n"
            "  Standard input, output or error closed at start-up are opened on /dev/null, so\n"
            "  no file of the haul takes their place; '-' on a closed stream is an error.\n"
            "  With DST '-' only the data goes to standard output; when standard error is the\n"
            "  same file, log lines, progress and the summary are left out. A write error on\n"
            "  standard output fails the haul.\n"
            "\n"
            "Exit status:\n"
            "  0  success\n"
            "  1  the haul failed, or its output could not be written\n"
            "  2  usage error (command line, configuration file)\n"
            "  3  a module could not be loaded, is not a module, or was built against an\n"
            "     incompatible library\n"
            "  4  the haul was cancelled by SIGINT, SIGTERM, SIGHUP or SIGQUIT\n"
            "  5  the haul did not end before the --timeout deadline\n"
            "  Any other signal ends xrw-haul by that signal, as it ends cp.\n";
    return text.str();
}

bool XRWHaulRunnerOptions::parse(int argc, const char* const argv[], XRWHaulRunnerOptions& options,
                                 std::string& error) {
    po::options_description hidden;
    hidden.add_options()("command", po::value<std::string>())(
        "operand", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(visibleOptions()).add(hidden);
    po::positional_options_description positional;
    positional.add("command", 1).add("operand", -1);

    po::variables_map values;
    try {
        po::parsed_options parsed = po::command_line_parser(normalised(argc, argv))
                                        .options(all)
                                        .positional(positional)
                                        .run();
        // -v may be repeated; count it here, since a switch may be stored only once.
        std::vector<po::option>& given = parsed.options;
        options.verbosity = static_cast<int>(
            std::count_if(given.begin(), given.end(),
                          [](const po::option& option) { return option.string_key == "verbose"; }));
        given.erase(
            std::remove_if(given.begin(), given.end(),
                           [](const po::option& option) { return option.string_key == "verbose"; }),
            given.end());
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::error& failure) {
        error = failure.what();
        return false;
    }

    options.help = values.count("help") != 0;
    options.version = values.count("version") != 0;
    options.verify = values["verify"].as<bool>();
    options.quiet = values["quiet"].as<bool>();
    options.json = values["json"].as<bool>();
    options.progress = options.quiet ? Off : Auto;
    if (values.count("progress")) {
        const std::string mode = values["progress"].as<std::string>();
        if (mode == "bar") {
            options.progress = Bar;
        } else if (mode == "json") {
            options.progress = Json;
        } else {
            error = "--progress takes no value or '=json' ('" + mode + "' given)";
            return false;
        }
    }
    if (values.count("config")) {
        options.configFile = values["config"].as<std::string>();
        if (options.configFile.empty()) {
            error = "--config needs a file name";
            return false;
        }
    }
    if (values.count("module")) {
        options.modules = values["module"].as<std::vector<std::string>>();
    }
    const bool haulGiven = values.count("haul") != 0;
    if (haulGiven) {
        options.haulName = values["haul"].as<std::string>();
    }
    if (options.help || options.version) {
        return true;
    }

    if (!values.count("command")) {
        error = "no command given (copy or list)";
        return false;
    }
    const std::string command = values["command"].as<std::string>();
    std::vector<std::string> operands;
    if (values.count("operand")) {
        operands = values["operand"].as<std::vector<std::string>>();
    }
    if (command == "copy") {
        if (operands.size() != 2) {
            error = "copy takes two operands, SRC and DST (" + std::to_string(operands.size()) +
                    " given)";
            return false;
        }
        options.command = Copy;
        options.source = operands[0];
        options.destination = operands[1];
        if (options.source.empty() || options.destination.empty()) {
            error = "SRC and DST must not be empty";
            return false;
        }
        return true;
    }
    if (command == "list") {
        if (!operands.empty()) {
            error = "list takes no operands ('" + operands[0] + "' given)";
            return false;
        }
        if (options.verify || options.quiet || haulGiven || values.count("progress")) {
            error = "--verify, --quiet, --haul and --progress apply to copy only";
            return false;
        }
        options.command = List;
        return true;
    }
    error = "unknown command '" + command + "' (copy or list)";
    return false;
}

} // namespace XRW
