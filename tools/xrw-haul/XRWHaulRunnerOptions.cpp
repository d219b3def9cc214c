// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulRunnerOptions.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <sstream>

namespace XRW {

namespace po = boost::program_options;

namespace {

// Turns the command line into a filled options record, or into one line of text that says why it
// is refused. One option table serves both the parser and the help text, so an option added there
// shows up in both. Parsing goes through fixed stages: the words are rewritten, Boost maps them to
// named values, repeated -v switches are counted and taken out, each value is checked and copied,
// and last the command decides which operands and options may stand together. The first problem
// found ends the work. Modules, files, kinds and haul names are only recorded here; nothing is
// opened or looked up.
po::options_description visibleOptions() {
    // The long names are the keys parse() uses to fetch values, as plain strings, so a rename here
    // has to be made there too. The value type must also match the one given to as<>() in parse(),
    // or the read throws. Numbers are declared as strings so that parse() can check their range
    // and word the error itself.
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
        ("source,s", po::value<std::vector<std::string>>()->value_name("KEY=VALUE")->composing(),
         "run: a parameter of the source side (may be given more than once)")
        ("destination,d", po::value<std::vector<std::string>>()->value_name("KEY=VALUE")->composing(),
         "run: a parameter of the destination side (may be given more than once)")
        ("timeout", po::value<std::string>()->value_name("SECONDS"),
         "copy, run: cancel the haul when it has not ended after SECONDS (a whole number from 1); "
         "the exit status is then 5")
        ("connections", po::value<std::string>()->value_name("N"),
         "copy, run: TLS data connections per transfer with another host's agent, 1 to 16 (default: "
         "/system/agent/data_connections of --config, else 1); the stream is striped over them")
        ("verify", po::bool_switch(), "copy: compare SHA-256 digests of what was read and what was written; "
         "the destination is replaced only when they agree (DST must be a file that can be read back)")
        ("preserve,p", po::bool_switch(), "copy: give DST the mode, ownership, timestamps, "
         "extended attributes and ACL of SRC (as cp -p does) instead of those of the file it replaces")
        ("in-place", po::bool_switch(), "copy: write an existing regular DST where it is, keeping its "
         "inode and hard links; not atomic: a failed copy leaves DST changed")
        ("sparse-zeros", po::bool_switch(), "copy: also turn runs of zero blocks into holes (SRC's own "
         "holes are always kept)")
        ("no-sync", po::bool_switch(), "copy: do not fsync DST and its directory (faster, not durable "
         "across a crash)")
        ("quiet,q", po::bool_switch(), "no summary, and no progress unless --progress is given")
        ("progress", po::value<std::string>()->value_name("[=json]"),
         "copy, run: show progress on standard error even when it is not a terminal; --progress=json writes "
         "one JSON object a line (phase, bytes, total, rate, seconds) instead of the bar")
        ("json", po::bool_switch(), "write the listing, the description and the final summary as JSON")
        ("haul", po::value<std::string>()->value_name("NAME"),
         "copy: use the File haul control registered as NAME (default: local)");
    // clang-format on
    return options;
}

// Boost gives an option with an implicit value the next word as its value ("--progress
// list" would swallow the command); a bare --progress is therefore rewritten before parsing.
std::vector<std::string> normalised(int argc, const char* const argv[]) {
    // Starts at index 1, so the program name never reaches the parser.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // After "--" each word is an operand, so the rest is copied untouched: in "copy --
        // --progress out" the file name --progress stays as it is. The "--" itself is copied as
        // well, because Boost needs to see it to stop looking for options.
        if (word == "--") {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        // The whole word must match, so "--progress=json" passes through unchanged. With "=bar"
        // attached, "--progress list" becomes "--progress=bar list" and list is still read as the
        // command.
        words.push_back(word == "--progress" ? "--progress=bar" : word);
    }
    return words;
}

} // namespace

// The command forms and limits in this text are written by hand, while the option table in the
// middle is printed from visibleOptions(). A change to the operand or option rules in parse()
// therefore needs a matching change here.
std::string XRWHaulRunnerOptions::usage() {
    std::ostringstream text;
    text << "Usage: xrw-haul [OPTIONS] copy [--verify] [--haul NAME] [EID:]SRC [EID:]DST\n"
            "  or:  xrw-haul [OPTIONS] run KIND NAME [-s KEY=VALUE]... [-d KEY=VALUE]...\n"
            "  or:  xrw-haul [OPTIONS] list\n"
            "  or:  xrw-haul [OPTIONS] describe KIND NAME\n"
            "Run hauls of any module, list the registries and describe a haul's parameters.\n"
            "\n"
            "Commands:\n"
            "  copy      runs a File haul from SRC to DST. '-' is standard input (SRC) or\n"
            "            standard output (DST); a DST that is a directory receives SRC's name.\n"
            "  run       runs the haul control NAME of KIND (Backup, Restore, SelectiveRestore,\n"
            "            MigrateV2P, MigrateP2V, MigrateV2V, File, PkgMMigrate; any letter\n"
            "            case), with the source parameters given with -s and the destination\n"
            "            parameters given with -d. They are checked against the parameters\n"
            "            the module declares: an unknown key, a missing required key or a bad\n"
            "            value is a usage error; declared defaults fill in the rest. Paths\n"
            "            are passed as given (no directory rule).\n"
            "  list      prints the 24 registries of the factory kit: each name with the\n"
            "            module that registered it (name and version) and its description.\n"
            "  describe  prints the parameters of both sides of the haul NAME of KIND: name,\n"
            "            type, default or required, what it accepts, description.\n"
            "\n"
            "Hauls between hosts:\n"
            "  An operand EID:PATH (copy's SRC or DST, or the value of a side's 'path' or\n"
            "  'root' parameter for run) names PATH on the agent (xrw-agent) of that EID:\n"
            "  the text before the first ':' must be an EID in its 8-4-4-4-12 hexadecimal\n"
            "  form.\n"
            "  Anything else is a path of this host as it is ('./a:b', '/x:y', 'host:f');\n"
            "  write ./EID:NAME for a local file named like that. The haul's control runs\n"
            "  here; each side's endpoint runs on its host, and when both sides are remote\n"
            "  the bytes go from one agent to the other directly. --config FILE gives this\n"
            "  host's EID (/system/agent/eid), its TLS files (/system/tls/certificate,\n"
            "  /system/tls/key, /system/tls/ca) and a line 'eid EID = tls ADDRESS PORT'\n"
            "  for each agent; an agent whose certificate does not name its EID is\n"
            "  refused. A remote side's parameters are checked by its agent; the directory\n"
            "  rule of copy applies to a DST of this host only, and '-' only here.\n"
            "\n"
            "Modules:\n"
            "  Those given with --module, then every *.so in the directories of\n"
            "  XRW_MODULE_PATH (colon-separated), then in the module directory of the\n"
            "  installation (LIBDIR/xrw/modules); the first of two files with one name wins.\n"
            "  A --module that cannot be used ends xrw-haul with status 3; one from the\n"
            "  search path is skipped with a warning.\n"
            "\n"
         << visibleOptions()
         << "\n"
            "What copy guarantees:\n"
            "  DST is written to a temporary file beside it (unnamed where the file system\n"
            "  allows, else .NAME.xrw-XXXXXX) and put in place only when every byte was\n"
            "  written and synced (and, with --verify, read back and found equal); when the\n"
            "  haul fails DST keeps what it held. A new DST gets SRC's permission bits less\n"
            "  the umask; a replaced DST keeps its own mode, owner, group, ACL and extended\n"
            "  attributes (-p takes SRC's instead). The rename gives DST a new inode: other\n"
            "  hard links keep the old content (--in-place keeps the inode, without\n"
            "  atomicity). Symbolic links are followed by the kernel, as it would for the\n"
            "  caller; a DST that is SRC (by any path) or that the caller may not write is\n"
            "  refused. Holes of a sparse SRC stay holes. Devices, FIFOs and standard\n"
            "  output are written in place; --verify is refused for them.\n"
            "  Every signal that ends xrw-haul removes the temporary file first, and the\n"
            "  process then ends by that signal; only SIGKILL cannot be caught, and what it\n"
            "  can leave is a .NAME.xrw-XXXXXX name, safe to delete. SIGINT, SIGTERM, SIGHUP\n"
            "  and SIGQUIT cancel the running haul (status 4); a second one ends it at once.\n"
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
            "  6  the haul completed with warnings, each printed on standard error (a file\n"
            "     that changed or vanished while read, an attribute not restored, set-ID\n"
            "     bits left out), as tar exits 1 for a file that changed while read\n"
            "  Any other signal ends xrw-haul by that signal, as it ends cp.\n";
    return text.str();
}

// Expects a freshly constructed `options`: numbers and names are written only when their option
// was given, and -s and -d pairs are appended, so a reused record would keep old values. When the
// result is false, `options` may be partly filled, even with its command set, and only `error` is
// meaningful.
bool XRWHaulRunnerOptions::parse(int argc, const char* const argv[], XRWHaulRunnerOptions& options,
                                 std::string& error) {
    // Positional words need option names to be stored under. These two stand in a separate
    // description so that usage(), which prints only visibleOptions(), does not list them.
    po::options_description hidden;
    hidden.add_options()("command", po::value<std::string>())(
        "operand", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(visibleOptions()).add(hidden);
    po::positional_options_description positional;
    // The first positional word is the command and -1 lets all later ones gather under "operand".
    // "copy -p a b" gives command "copy" and operands "a" and "b", wherever the options stand
    // among them.
    positional.add("command", 1).add("operand", -1);

    po::variables_map values;
    try {
        po::parsed_options parsed = po::command_line_parser(normalised(argc, argv))
                                        .options(all)
                                        .positional(positional)
                                        .run();
        // -v may be repeated; count it here, since a switch may be stored only once.
        std::vector<po::option>& given = parsed.options;
        // Counts both spellings, since the parser has already resolved -v to its long name: "-v -v
        // --verbose" gives 3.
        options.verbosity = static_cast<int>(
            std::count_if(given.begin(), given.end(),
                          [](const po::option& option) { return option.string_key == "verbose"; }));
        // The counted entries must go before po::store(), which throws when a switch occurs twice.
        // From here on values["verbose"] holds just its default, false, so the level has to be
        // read from options.verbosity.
        given.erase(
            std::remove_if(given.begin(), given.end(),
                           [](const po::option& option) { return option.string_key == "verbose"; }),
            given.end());
        // Options with a single value and the remaining switches still may occur once only: "-q
        // -q" or two --config options throw here and end as a usage error through the handler
        // below.
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::error& failure) {
        error = failure.what();
        return false;
    }

    // help and version carry no value, so their presence is tested with count(). The switches
    // below are declared with bool_switch(), which stores false when they are absent, so
    // as<bool>() works without a count() test.
    options.help = values.count("help") != 0;
    options.version = values.count("version") != 0;
    options.verify = values["verify"].as<bool>();
    options.preserve = values["preserve"].as<bool>();
    options.inPlace = values["in-place"].as<bool>();
    options.sparseZeros = values["sparse-zeros"].as<bool>();
    options.noSync = values["no-sync"].as<bool>();
    // Collects the switches that only copy accepts, for the checks of the other commands further
    // down. A new copy switch belongs in this expression, or run, list and describe would silently
    // accept it. --haul is tracked apart, in haulGiven.
    const bool copyOnly = options.verify || options.preserve || options.inPlace ||
                          options.sparseZeros || options.noSync;
    options.quiet = values["quiet"].as<bool>();
    options.json = values["json"].as<bool>();
    // --quiet sets the starting value and an explicit --progress then replaces it, whatever their
    // order on the command line: "--progress=json -q" still ends as Json, with quiet set for the
    // summary.
    options.progress = options.quiet ? Off : Auto;
    if (values.count("progress")) {
        const std::string mode = values["progress"].as<std::string>();
        // "bar" is what normalised() puts in for a bare --progress; typed out as --progress=bar it
        // means the same.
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
        // An empty configFile stands for "not given", so an empty name has to be refused here or
        // the option would be lost without a word.
        if (options.configFile.empty()) {
            error = "--config needs a file name";
            return false;
        }
    }
    if (values.count("module")) {
        options.modules = values["module"].as<std::vector<std::string>>();
    }
    // haulName starts as "local", so its value cannot tell "--haul local" from no --haul at all.
    // The commands that refuse the option need this flag.
    const bool haulGiven = values.count("haul") != 0;
    options.haulGiven = haulGiven;
    if (haulGiven) {
        options.haulName = values["haul"].as<std::string>();
    }
    if (values.count("timeout")) {
        const std::string text = values["timeout"].as<std::string>();
        long long seconds = 0;
        std::size_t used = 0;
        try {
            // stoll() stops at the first character that is not part of the number and reports in
            // `used` how far it got: for "10s" it returns 10 with used 2, and the comparison with
            // the text's length of 3 below rejects it.
            seconds = std::stoll(text, &used, 10);
        } catch (const std::exception&) {
            // Text without a number, or one too large for long long, throws. Setting used to 0
            // makes it differ from the length of any non-empty text, so the check below refuses
            // it.
            used = 0;
        }
        // stoll() accepts a sign, so signs are ruled out by hand. Zero is refused because
        // timeoutSeconds uses 0 for "no timeout", and the upper limit is the largest 32-bit int,
        // which keeps the cast below exact.
        if (text.empty() || used != text.size() || text[0] == '+' || text[0] == '-' ||
            seconds < 1 || seconds > 0x7fffffff) {
            error = "--timeout takes a whole number of seconds from 1 to 2147483647 ('" + text +
                    "' given)";
            return false;
        }
        options.timeoutSeconds = static_cast<int>(seconds);
    }
    if (values.count("connections")) {
        const std::string text = values["connections"].as<std::string>();
        // The order of the tests matters: length and digits come first, so stoul() sees one or two
        // digits and cannot throw. "100" fails on length, "4x" on the digit test, "0" and "17" on
        // the range, while "08" is taken as 8.
        if (text.empty() || text.size() > 2 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
            std::stoul(text) > 16) {
            error = "--connections takes a number of data connections from 1 to 16 ('" + text +
                    "' given)";
            return false;
        }
        options.dataConnections = static_cast<unsigned>(std::stoul(text));
    }
    // Each name serves three purposes: the key in `values`, the word in the duplicate message,
    // and, by its first letter, the choice of the target list and the short option named in the
    // error.
    for (const char* side : {"source", "destination"}) {
        if (!values.count(side)) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>>& into =
            side[0] == 's' ? options.sourceParameters : options.destinationParameters;
        for (const std::string& given : values[side].as<std::vector<std::string>>()) {
            // Only the first '=' separates, so "filter=a=b" gives key "filter" and value "a=b". A
            // text without '=' or with nothing before it, such as "=x", is refused.
            const std::string::size_type equals = given.find('=');
            if (equals == std::string::npos || equals == 0) {
                error = std::string("-") + side[0] + " takes KEY=VALUE ('" + given + "' given)";
                return false;
            }
            const std::string key = given.substr(0, equals);
            // A key may occur once per side; the same key under both -s and -d is fine, as the
            // lists are separate. A plain scan keeps the pairs in the order given, which a map
            // would not.
            for (const std::pair<std::string, std::string>& earlier : into) {
                if (earlier.first == key) {
                    error = std::string(side) + " parameter '" + key + "' is given twice";
                    return false;
                }
            }
            // For "key=" the start position equals the length, for which substr() returns an empty
            // string instead of throwing, so an empty value is accepted and kept.
            into.emplace_back(key, given.substr(equals + 1));
        }
    }
    const bool parametersGiven =
        !options.sourceParameters.empty() || !options.destinationParameters.empty();
    // Returns before a command is asked for, leaving options.command as it was, so the caller has
    // to look at help and version first. The value checks above have already run: "--help
    // --timeout 0" is still a usage error.
    if (options.help || options.version) {
        return true;
    }

    if (!values.count("command")) {
        error = "no command given (copy, run, list or describe)";
        return false;
    }
    const std::string command = values["command"].as<std::string>();
    std::vector<std::string> operands;
    // The test is needed because as<>() throws on a value that was never stored. Without operands
    // the list stays empty and the commands below report a count of 0.
    if (values.count("operand")) {
        operands = values["operand"].as<std::vector<std::string>>();
    }
    if (command == "copy") {
        // Exactly two, so several sources as in "copy a b dir" are refused with "3 given".
        if (operands.size() != 2) {
            error = "copy takes two operands, SRC and DST (" + std::to_string(operands.size()) +
                    " given)";
            return false;
        }
        if (parametersGiven) {
            error = "-s and -d apply to run only (copy takes SRC and DST)";
            return false;
        }
        options.command = Copy;
        // Both operands are kept as typed: '-' and an EID: prefix are not interpreted at this
        // point.
        options.source = operands[0];
        options.destination = operands[1];
        if (options.source.empty() || options.destination.empty()) {
            error = "SRC and DST must not be empty";
            return false;
        }
        return true;
    }
    if (command == "run") {
        if (operands.size() != 2) {
            error = "run takes two operands, KIND and NAME (" + std::to_string(operands.size()) +
                    " given)";
            return false;
        }
        // --haul is refused here because run takes the haul's name from its second operand and
        // stores it in the same field, haulName, which would overwrite the option's value.
        if (copyOnly || haulGiven) {
            error =
                "--verify, --preserve, --in-place, --sparse-zeros, --no-sync and --haul apply to "
                "copy only (a haul's own options are among its parameters: see 'xrw-haul "
                "describe KIND NAME')";
            return false;
        }
        options.command = Run;
        // KIND is stored in the letter case the user typed and is not checked against the known
        // kinds, so a wrong one still passes parse().
        options.kind = operands[0];
        options.haulName = operands[1];
        return true;
    }
    // Both commands only print information, so they share one check against options that concern a
    // running haul.
    if (command == "list" || command == "describe") {
        const bool describe = command == "describe";
        if (!describe && !operands.empty()) {
            error = "list takes no operands ('" + operands[0] + "' given)";
            return false;
        }
        if (describe && operands.size() != 2) {
            error = "describe takes two operands, KIND and NAME (" +
                    std::to_string(operands.size()) + " given)";
            return false;
        }
        // timeoutSeconds can be tested against 0 because an explicit 0 was refused above. --json
        // is left out of the test on purpose, as it also selects the output form of these
        // commands.
        if (copyOnly || options.quiet || haulGiven || values.count("progress") ||
            options.timeoutSeconds != 0 || parametersGiven) {
            error = "--verify, --quiet, --haul, --progress, --timeout, -s and -d apply to hauls "
                    "only, not to " +
                    command;
            return false;
        }
        options.command = describe ? Describe : List;
        // For list, kind stays empty and haulName keeps its default, so neither field says
        // anything about that command.
        if (describe) {
            options.kind = operands[0];
            options.haulName = operands[1];
        }
        return true;
    }
    // Reached when no branch above matched. Command names are compared exactly, letter case
    // included, so "Copy" ends here.
    error = "unknown command '" + command + "' (copy, run, list or describe)";
    return false;
}

} // namespace XRW
