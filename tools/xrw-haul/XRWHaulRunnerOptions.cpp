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
        ("config", po::value<std::string>()->value_name("FILE"), "load the runtime configuration from FILE")
        ("module", po::value<std::vector<std::string>>()->value_name("PATH")->composing(),
         "load the module PATH before the command, so that its creators are registered "
         "(may be given more than once)")
        ("verify", po::bool_switch(), "copy: compare SHA-256 digests of what was read and what was written; "
         "the destination is replaced only when they agree")
        ("quiet,q", po::bool_switch(), "copy: no progress bar and no summary")
        ("haul", po::value<std::string>()->value_name("NAME"),
         "copy: use the File haul control registered as NAME (default: local)");
    // clang-format on
    return options;
}

} // namespace

std::string XRWHaulRunnerOptions::usage() {
    std::ostringstream text;
    text << "Usage: xrw-haul [OPTIONS] copy [--verify] [--quiet] [--haul NAME] SRC DST\n"
            "       xrw-haul [OPTIONS] list\n"
            "\n"
            "copy  runs a File haul from SRC to DST. '-' is standard input (SRC) or standard\n"
            "      output (DST); a DST that is a directory receives SRC's name. DST is written\n"
            "      to a temporary file beside it and replaced only when the haul succeeded.\n"
            "list  prints the 24 registries of the factory kit with the creator names in each.\n"
            "\n"
            "Exit status: 0 success, 1 the haul failed, 2 usage error.\n"
            "\n"
         << visibleOptions();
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
        po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(all).positional(positional).run();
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
        if (options.verify || options.quiet || haulGiven) {
            error = "--verify, --quiet and --haul apply to copy only";
            return false;
        }
        options.command = List;
        return true;
    }
    error = "unknown command '" + command + "' (copy or list)";
    return false;
}

} // namespace XRW
