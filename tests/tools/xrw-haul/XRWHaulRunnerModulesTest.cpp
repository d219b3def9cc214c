// SPDX-License-Identifier: Apache-2.0
// xrw-haul with modules, through the real binary: a haul of another kind run with
// parameters of every declared type, the parameter usage errors, describe and list, the
// module search path and the default module directory, a module refused, and the
// cancelled and timed-out statuses.
#include "tests/support/HaulProcess.h"
#include "tests/tools/xrw-haul/BackgroundRunner.h"
#include "tests/tools/xrw-haul/RunnerCommand.h"
#include "tests/tools/xrw-haul/RunnerTemporary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace XRWTest;
using nlohmann::json;

// Starts the xrw-haul binary as a child process and judges it from outside: exit status or ending
// signal, the text or JSON it prints, and the files it leaves in a scratch directory. Tests that
// need only the outcome use runProcess(); those that signal or inspect a live haul use
// BackgroundRunner, wait for a sign that the haul is under way, act, and then call finish(). The
// statuses expected here are 0 for success, 2 for usage errors, 3 for a module or plugin that
// cannot be used, 4 for a cancel and 5 for a timeout. Most tests start from isolated(), so that
// only the modules they name are loaded.
const std::string probeModule = XRW_PROBE_MODULE;
// This module and plainLibrary below are expected to be refused, the first for the interface
// version it was built against, the second for not being a module at all.
const std::string probeMajorModule = XRW_PROBE_MAJOR_MODULE;
const std::string plainLibrary = XRW_PLAIN_LIBRARY;
const std::string testModule = XRW_TEST_MODULE;
const std::string fakeAgentPlugin = XRW_FAKE_AGENT_PLUGIN;

// No module of the machine's own search path may take part.
ProcessOptions isolated() {
    // Callers may append more variables to the returned environment, as the tests that set
    // LD_LIBRARY_PATH do.
    ProcessOptions options;
    options.environment = {"XRW_MODULE_PATH="};
    return options;
}

// The probe echoes the values it read into its output file, so comparing that file checks the
// whole way from the command line through the schema to the endpoint.
TEST(XRWHaulRunnerRun, RunsAHaulOfAnotherKindWithParametersOfEveryType) {
    ScratchDirectory dir;
    const std::string out = dir.file("out");
    ProcessResult result = runProcess(
        haul({"--module", probeModule,  "--json", "run",        "backup", "probe",
              "-s",       "count=3",    "-s",     "block=2KiB", "-s",     "label=hello world",
              "-s",       "header=on",  "-s",     "mode=fast",  "-s",     "origin=/some/where",
              "-d",       "path=" + out}),
        isolated());
    ASSERT_EQ(0, result.exitCode) << result.err;
    // The header shows converted values, not the words given: block=2KiB comes out as 2048.
    const std::string header =
        "count=3 block=2048 label=hello world mode=fast origin=/some/where\n";
    const std::string content = readFile(out);
    EXPECT_EQ(header + std::string(3 * 2048, 'x'), content);
    // Parsing without exceptions turns bad output into a discarded value, which the next check
    // reports together with the text itself.
    json summary = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << result.out;
    EXPECT_EQ("ok", summary["result"]);
    EXPECT_EQ("Backup", summary["kind"]);
    EXPECT_EQ("probe", summary["haul"]);
    // The sink's own result is text, as it stored it in its record, while the summary's "bytes"
    // below is a number. Both must equal the file's size, here 66 header bytes and 6144 of data,
    // 6210 in all.
    EXPECT_EQ(std::to_string(content.size()), summary["destination_results"]["bytes"]);
    EXPECT_EQ(content.size(), summary["bytes"].get<std::uint64_t>());

    // Defaults fill in what is not given, in the records the haul gets; the text summary
    // names the bytes.
    ProcessResult defaults = runProcess(haul({"--module", probeModule, "run", "Backup", "probe",
                                              "-s", "count=1", "-d", "path=" + out}),
                                        isolated());
    ASSERT_EQ(0, defaults.exitCode) << defaults.err;
    EXPECT_EQ("count=1 block=4096 label= mode=fast origin=(none)\n" + std::string(4096, 'x'),
              readFile(out));
    // 50 is the length of the header line checked above, its newline included, so the summary must
    // name 4146 bytes.
    EXPECT_NE(std::string::npos, defaults.out.find("hauled " + std::to_string(4096 + 50)))
        << defaults.out;
    ProcessResult filled = runProcess(haul({"--module", probeModule, "--json", "run", "Backup",
                                            "probe", "-s", "count=1", "-d", "path=" + out}),
                                      isolated());
    ASSERT_EQ(0, filled.exitCode) << filled.err;
    json record = json::parse(filled.out, nullptr, false)["source"];
    // The record holds values as text, in the form they were given or declared: "4KiB", not 4096.
    // The missing origin has no default and therefore no entry at all.
    EXPECT_EQ(
        (json{
            {"block", "4KiB"}, {"count", "1"}, {"header", "yes"}, {"label", ""}, {"mode", "fast"}}),
        record);
}

// Each command line must be refused before the haul starts: with the usage status, a message
// naming the culprit, nothing on standard output and no file created.
TEST(XRWHaulRunnerRun, ParameterAndOptionErrorsAreUsageErrorsNamingTheKey) {
    ScratchDirectory dir;
    const std::string path = "path=" + dir.file("out");
    struct Case {
        std::vector<std::string> arguments; // after --module PROBE
        // Only the start of the message after the "xrw-haul: " prefix, since it is searched for as
        // a part of the error output.
        std::string error;
    };
    // The rows cover parameters first, then options that do not fit the command, then options the
    // chosen haul does not support. A text may stop early: the choices of mode go on after "fast,
    // stall". The rows with a --module of their own load the test module in addition to the probe.
    const Case cases[] = {
        {{"run", "backup", "probe", "-s", "count=1", "-s", "blok=1", "-d", path},
         "source unknown parameter 'blok' (did you mean 'block'?)"},
        {{"run", "backup", "probe", "-s", "count=1"},
         "destination missing required parameter 'path'"},
        {{"run", "backup", "probe", "-d", path}, "source missing required parameter 'count'"},
        {{"run", "backup", "probe", "-s", "count=ten", "-d", path},
         "source parameter 'count': 'ten' is not an integer"},
        {{"run", "backup", "probe", "-s", "count=1001", "-d", path},
         "source parameter 'count': '1001' is out of range; expected an integer from 0 to 1000"},
        {{"run", "backup", "probe", "-s", "count=1", "-s", "block=4X", "-d", path},
         "source parameter 'block': '4X' is not a size"},
        {{"run", "backup", "probe", "-s", "count=1", "-s", "header=maybe", "-d", path},
         "source parameter 'header': 'maybe' is not a flag"},
        {{"run", "backup", "probe", "-s", "count=1", "-s", "mode=slow", "-d", path},
         "source parameter 'mode': 'slow' is not one of the choices; expected one of: fast, stall"},
        {{"run", "backup", "probe", "-s", "count=1", "-s", "origin=", "-d", path},
         "source parameter 'origin': '' is empty; expected a path"},
        {{"run", "backup", "probe", "-s", "count", "-d", path}, "-s takes KEY=VALUE ('count'"},
        {{"run", "backup", "probe", "-s", "count=1", "-s", "count=2", "-d", path},
         "source parameter 'count' is given twice"},
        {{"run", "backup", "probe", "--verify", "-s", "count=1", "-d", path},
         "--verify, --preserve, --in-place, --sparse-zeros, --no-sync and --haul apply to copy "
         "only"},
        {{"run", "nosuchkind", "probe"}, "unknown kind 'nosuchkind' (one of: Backup, Restore"},
        {{"run", "restore", "probe"},
         "no Restore haul control is registered under the name 'probe'"},
        {{"run", "backup"}, "run takes two operands, KIND and NAME (1 given)"},
        {{"copy", "-s", "count=1", "a", "b"}, "-s and -d apply to run only"},
        {{"describe", "backup"}, "describe takes two operands"},
        {{"describe", "backup", "probe", "--timeout", "3"},
         "--verify, --quiet, --haul, --progress, --timeout, -s and -d apply to hauls only"},
        {{"--timeout", "0", "run", "backup", "probe"}, "--timeout takes a whole number"},
        {{"--timeout", "1.5", "run", "backup", "probe"}, "--timeout takes a whole number"},
        {{"--module", testModule, "--timeout", "2", "copy", "--haul", "test-haul", "a", "b"},
         "--timeout: the File haul 'test-haul' does not declare that it keeps deadlines"},
        {{"--module", testModule, "copy", "--verify", "--haul", "test-haul", "a", "b"},
         "--verify: the File haul 'test-haul' declares no verification"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--module", probeModule};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(joined(arguments));
        ProcessResult result = runProcess(haul(arguments), isolated());
        // Status 2 sets a usage error apart from the 3 that a module failure gives.
        EXPECT_EQ(2, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("xrw-haul: " + c.error)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("Try 'xrw-haul --help'")) << result.err;
        EXPECT_EQ("", result.out);
        // All cases share one directory, so a file left by one of them would fail the later ones
        // too; the trace of the first failure names the command to look at.
        EXPECT_EQ(std::set<std::string>{}, dir.entries());
    }
}

// Checks the same declarations in both output forms, then a haul without declared parameters and
// the file haul, whose parameters are pinned by name and order.
TEST(XRWHaulRunnerDescribe, DescribeShowsBothSidesParametersAsTextAndJson) {
    ProcessResult text =
        runProcess(haul({"--module", probeModule, "describe", "backup", "probe"}), isolated());
    ASSERT_EQ(0, text.exitCode) << text.err;
    for (const char* part :
         {"Backup haul 'probe' from module runner-probe 1.2.3: moves probe blocks into a file",
          "Source parameters (-s KEY=VALUE), sends probe blocks:",
          "Destination parameters (-d KEY=VALUE), writes what arrives into a file:", "count",
          "blocks to send", "block", "4KiB", "label", "header", "mode", "fast, stall", "origin",
          "path", "the file to write"}) {
        // Both the fragment and the whole output go into the failure text, because the loop does
        // not otherwise tell which fragment was missing.
        EXPECT_NE(std::string::npos, text.out.find(part)) << part << "\n" << text.out;
    }
    // Compares positions to show that each parameter stands under its own side. A text that is not
    // found has the largest position and would pass the second comparison, so the loop above must
    // have found it first.
    EXPECT_LT(text.out.find("count"), text.out.find("Destination parameters"));
    EXPECT_GT(text.out.find("the file to write"), text.out.find("Destination parameters"));

    // The kind is in capitals here and in lower case above: it is matched without regard to case
    // and printed back as "Backup".
    ProcessResult asJson = runProcess(
        haul({"--module", probeModule, "--json", "describe", "BACKUP", "probe"}), isolated());
    ASSERT_EQ(0, asJson.exitCode) << asJson.err;
    json document = json::parse(asJson.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << asJson.out;
    EXPECT_EQ("Backup", document["kind"]);
    EXPECT_EQ("runner-probe", document["module"]["name"]);
    EXPECT_EQ("1.2.3", document["module"]["version"]);
    const json& source = document["source"]["parameters"];
    // Must stop the test when it fails: the loop below runs over the printed parameters and uses
    // the same index in the expected table of six.
    ASSERT_EQ(6u, source.size()) << source;
    struct Expected {
        const char* name;
        const char* type;
        bool required;
        json defaultValue;
    };
    // In the order in which the probe's schema adds them. A null default means that none was
    // declared, which is the case for the required count and for the optional origin.
    const Expected expected[] = {
        {"count", "integer", true, nullptr},    {"block", "size", false, "4KiB"},
        {"label", "text", false, ""},           {"header", "flag", false, "yes"},
        {"mode", "enumeration", false, "fast"}, {"origin", "path", false, nullptr},
    };
    for (std::size_t i = 0; i < source.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, source[i]["name"]);
        EXPECT_EQ(expected[i].type, source[i]["type"]);
        EXPECT_EQ(expected[i].required, source[i]["required"]);
        EXPECT_EQ(expected[i].defaultValue, source[i]["default"]);
    }
    // The bounds are JSON numbers, while defaults such as "4KiB" are text.
    EXPECT_EQ(0, source[0]["minimum"]);
    EXPECT_EQ(1000, source[0]["maximum"]);
    EXPECT_EQ((json{"fast", "stall", "deaf"}), source[4]["choices"]);
    ASSERT_EQ(1u, document["destination"]["parameters"].size());
    EXPECT_EQ("path", document["destination"]["parameters"][0]["name"]);
    EXPECT_EQ(true, document["destination"]["parameters"][0]["required"]);

    // A control registered by a module without a schema for its endpoints.
    ProcessResult undeclared =
        runProcess(haul({"--module", testModule, "describe", "file", "test-haul"}), isolated());
    // A haul whose module declares no parameters can still be described: that is a success, not an
    // error.
    ASSERT_EQ(0, undeclared.exitCode) << undeclared.err;
    EXPECT_NE(std::string::npos, undeclared.out.find("none declared")) << undeclared.out;

    // The file module declares both sides' parameters.
    ProcessResult file = runProcess(haul({"--json", "describe", "file", "local"}), isolated());
    // No --module is given here and the search path is isolated, so this works only because the
    // file haul is linked into the runner.
    ASSERT_EQ(0, file.exitCode) << file.err;
    json fileDocument = json::parse(file.out, nullptr, false);
    ASSERT_FALSE(fileDocument.is_discarded()) << file.out;
    EXPECT_EQ("file", fileDocument["module"]["name"]);
    // Collects the names in printed order, so that the vector comparisons below check order as
    // well as content.
    auto names = [&](const char* side) {
        std::vector<std::string> found;
        for (const json& parameter : fileDocument[side]["parameters"]) {
            found.push_back(parameter["name"].get<std::string>());
        }
        return found;
    };
    EXPECT_EQ((std::vector<std::string>{"path", "verify"}), names("source"));
    EXPECT_EQ((std::vector<std::string>{"path", "verify", "preserve", "in-place", "sparse-zeros",
                                        "no-sync", "kernel-copy"}),
              names("destination"));
    EXPECT_EQ(true, fileDocument["destination"]["parameters"][0]["required"]);
}

// The listing must name the owning module and the description for each creator, in the text and in
// the JSON.
TEST(XRWHaulRunnerList, ListNamesTheModuleAndDescriptionOfEachCreator) {
    ProcessResult text = runProcess(haul({"--module", probeModule, "list"}), isolated());
    ASSERT_EQ(0, text.exitCode) << text.err;
    // Matches the heading together with the line under it, so the creator must come first in that
    // registry and the spacing counts as well.
    EXPECT_NE(std::string::npos,
              text.out.find("Backup Control:\n  probe  [runner-probe 1.2.3]  moves probe blocks "
                            "into a file\n"))
        << text.out;
    EXPECT_NE(std::string::npos,
              text.out.find("Backup Serializer:\n  probe  [runner-probe 1.2.3]  sends probe "
                            "blocks\n"))
        << text.out;

    ProcessResult asJson =
        runProcess(haul({"--module", probeModule, "--json", "list"}), isolated());
    ASSERT_EQ(0, asJson.exitCode) << asJson.err;
    json document = json::parse(asJson.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << asJson.out;
    // Includes the registries without creators, since the probe fills only three. A change in the
    // number of registries has to be followed here.
    ASSERT_EQ(24u, document["registries"].size());
    // Relies on the order of the registries: the third must be the one for Backup deserializers.
    // The role and the probe's own description below would show a shift.
    const json& backupDeserializer = document["registries"][2];
    EXPECT_EQ("Deserializer", backupDeserializer["role"]);
    ASSERT_EQ(1u, backupDeserializer["creators"].size());
    EXPECT_EQ("runner-probe", backupDeserializer["creators"][0]["module"]);
    EXPECT_EQ("writes what arrives into a file", backupDeserializer["creators"][0]["description"]);
    // Only the module that was loaded is listed here, not the file haul linked into the runner.
    ASSERT_EQ(1u, document["modules"].size());
    EXPECT_EQ("runner-probe", document["modules"][0]["name"]);
}

// Copies `file` into `directory` under its own name.
void copyInto(const std::string& file, const std::string& directory) {
    // Overwrites nothing: copy_file throws when the target exists, so each directory can take a
    // given file name once.
    std::filesystem::copy_file(file,
                               directory + "/" + std::filesystem::path(file).filename().string());
}

// Runs one and the same command four ways in turn, from no module at all to one found without any
// option or variable naming its directory.
TEST(XRWHaulRunnerModules, ModulesAreFoundOnTheSearchPathAndInTheDefaultDirectory) {
    ScratchDirectory dir;
    const std::string out = dir.file("out");
    const std::vector<std::string> probe = {"run",     "backup", "probe",      "-s",
                                            "count=2", "-d",     "path=" + out};

    // Without the module nothing is found.
    ProcessResult without = runProcess(haul(probe), isolated());
    // A haul that no module provides is a usage error. The run below, with a module skipped on the
    // search path, gives 3 instead.
    EXPECT_EQ(2, without.exitCode) << without.err;

    // XRW_MODULE_PATH: every *.so of each directory, the first directory winning.
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("first")));
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("second")));
    copyInto(probeModule, dir.file("second"));
    ProcessOptions options;
    // Of the three directories the first is never created, the second is empty and only the third
    // holds the module, so the search must go on past both.
    options.environment = {"XRW_MODULE_PATH=" + dir.file("empty") + ":" + dir.file("first") + ":" +
                           dir.file("second")};
    ProcessResult found = runProcess(haul(probe), options);
    ASSERT_EQ(0, found.exitCode) << found.err;
    // Neither the missing directory nor the empty one may cause a warning.
    EXPECT_EQ("", found.err);
    // Two blocks of the default 4096 bytes and the 50-byte header, 8242 in all.
    EXPECT_EQ(2 * 4096 + 50u, readFile(out).size());

    // The module directory of the installation: <libdir>/xrw/modules beside the library.
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("prefix/lib/xrw/modules")));
    // The build passes the runner's libraries as one string with '|' between the paths. They are
    // copied so that the runner can load them from the prefix, since the default module directory
    // is found from where the library lies.
    std::istringstream libraries(XRW_RUNNER_LIBRARIES);
    std::string library;
    while (std::getline(libraries, library, '|')) {
        copyInto(library, dir.file("prefix/lib"));
    }
    copyInto(probeModule, dir.file("prefix/lib/xrw/modules"));
    ProcessOptions installed = isolated();
    // Makes the loader take the copies in the prefix. The module path set by isolated() stays in
    // place, so the probe can come only from the default directory.
    installed.environment.push_back("LD_LIBRARY_PATH=" + dir.file("prefix/lib"));
    ::unlink(out.c_str());
    ProcessResult fromDefault = runProcess(haul(probe), installed);
    ASSERT_EQ(0, fromDefault.exitCode) << fromDefault.err;
    // The output of the run before was unlinked, so this size can only come from the present one.
    EXPECT_EQ(2 * 4096 + 50u, readFile(out).size());
    ProcessResult listed = runProcess(haul({"--json", "list"}), installed);
    json document = json::parse(listed.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << listed.out;
    ASSERT_EQ(1u, document["modules"].size());
    // The path proves that the module came from the prefix and not from the build directory, where
    // a file of the same name lies.
    EXPECT_EQ(dir.file("prefix/lib/xrw/modules/") +
                  std::filesystem::path(probeModule).filename().string(),
              document["modules"][0]["path"]);
}

// The same kind of failure has two outcomes: a module named with --module stops the command, while
// one met on the search path is passed over with a warning.
TEST(XRWHaulRunnerModules, AModuleThatCannotBeUsedIsReportedWithItsPathAndReason) {
    ScratchDirectory dir;
    struct Case {
        std::string module;
        // Stops after the major version, so that a new minor version does not break the check.
        std::string reason;
    };
    const Case cases[] = {
        {probeMajorModule, "built against XRWHaulControl 99."},
        {plainLibrary, "not an XRW module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // Given with --module: the command does not run.
        ProcessResult given = runProcess(haul({"--module", c.module, "run", "backup", "probe", "-s",
                                               "count=1", "-d", "path=" + dir.file("out")}),
                                         isolated());
        // Status 3, not 2: the command line itself is correct.
        EXPECT_EQ(3, given.exitCode) << given.err;
        EXPECT_NE(std::string::npos, given.err.find("cannot load module '" + c.module + "'"))
            << given.err;
        EXPECT_NE(std::string::npos, given.err.find(c.reason)) << given.err;
        // The sink creates its file when it is initialised, so a missing file shows that the haul
        // was not even set up.
        EXPECT_FALSE(exists(dir.file("out")));
    }
    // Found on the search path: skipped with a warning; a haul it would have provided is
    // not found, with the module's status.
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("modules")));
    copyInto(probeMajorModule, dir.file("modules"));
    ProcessOptions options;
    options.environment = {"XRW_MODULE_PATH=" + dir.file("modules")};
    ProcessResult listed = runProcess(haul({"list"}), options);
    // Listing does not depend on the skipped module, so it succeeds and leaves only the warning.
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_NE(std::string::npos, listed.err.find("warning: module skipped")) << listed.err;
    EXPECT_NE(std::string::npos, listed.err.find("built against XRWHaulControl 99.")) << listed.err;
    ProcessResult run = runProcess(
        haul({"run", "backup", "probe", "-s", "count=1", "-d", "path=" + dir.file("out")}),
        options);
    // With nothing skipped, an unknown haul gives 2. Here the skipped module might have provided
    // it, so the status is the module's and the message says why.
    EXPECT_EQ(3, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("a module of the search path was skipped"))
        << run.err;
}

// Puts a wrong library under the plugin's name where the loader looks first. The runner must
// notice before it calls the plugin, and the copy must leave nothing behind.
TEST(XRWHaulRunnerModules, APluginForHaulsBetweenHostsThatIsNotTheRunnersIsRefused) {
    if (!XRW_HAULS_BETWEEN_HOSTS) {
        GTEST_SKIP() << "this build has no hauls between hosts (XRW_BUILD_AGENT off)";
    }
    // The plugin is looked for on the library path before the runner's own run path, so a
    // directory of LD_LIBRARY_PATH can put another file under its name.
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    // The first file has the version symbol with another value; the second is a real library that
    // loads but lacks the plugin's symbols.
    const Case cases[] = {
        {"another version", fakeAgentPlugin, "it is version 0.0.0-other, this xrw-haul"},
        {"no entry points", probeModule, "it is not the runner's plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        ASSERT_TRUE(std::filesystem::create_directories(dir.file("lib")));
        std::filesystem::copy_file(c.file, dir.file("lib/xrw-haul-agent.so"));
        writeFile(dir.file("src"), "data");
        // An empty configuration given explicitly keeps the machine's own settings out of the
        // test.
        writeFile(dir.file("empty.conf"), "");
        ProcessOptions options = isolated();
        options.environment.push_back("LD_LIBRARY_PATH=" + dir.file("lib"));
        ProcessResult result =
            runProcess(haul({"--config", dir.file("empty.conf"), "copy", dir.file("src"),
                             "12345678-1234-1234-1234-123456789abc:" + dir.file("dst")}),
                       options);
        EXPECT_EQ(0, result.signal) << result.err;
        EXPECT_EQ(3, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("xrw-haul: EID:PATH: cannot use xrw-haul-agent.so"))
            << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
        // The list has no "dst" and no temporary, so the refusal came before the copy touched the
        // destination.
        EXPECT_EQ((std::set<std::string>{"empty.conf", "lib", "src"}), dir.entries());
    }
}

// Whether `dir` holds a named temporary of the file haul for "dst".
bool hasTemporary(const ScratchDirectory& dir) {
    // With process id 0 the search of a process's descriptors is skipped and only named files are
    // looked for. That suits a process that has ended, which has no descriptors left.
    return runnerTemporarySize(dir, 0) >= 0;
}

// Uses the same arguments for both forms of output, adding only --json for the second.
TEST(XRWHaulRunnerModules, AHaulThatCountsItemsIsShownInItsOwnUnit) {
    // The rows module declares "rows" as what it counts and hands back "items": the summary
    // and the JSON name rows, and give no byte rate.
    ScratchDirectory dir;
    const std::vector<std::string> run = {
        "--module", XRW_ROWS_MODULE,          "run", "backup", "rows", "-s", "count=7",
        "-d",       "path=" + dir.file("out")};
    ProcessResult text = runProcess(haul(run), isolated());
    ASSERT_EQ(0, text.exitCode) << text.err;
    // Position 0 means that the summary starts with this text. Seven rows are 70 bytes, so a count
    // of bytes could not pass for it.
    EXPECT_EQ(0u, text.out.find("xrw-haul: hauled 7 rows in ")) << text.out;
    EXPECT_EQ(std::string::npos, text.out.find("MB/s")) << text.out;
    std::vector<std::string> asJson = run;
    asJson.insert(asJson.begin(), "--json");
    ProcessResult json = runProcess(haul(asJson), isolated());
    ASSERT_EQ(0, json.exitCode) << json.err;
    // Spelled out in full because the local variable json hides the alias. This parse throws on
    // bad output, which also fails the test.
    const nlohmann::json summary = nlohmann::json::parse(json.out);
    // The fallback -1 turns a missing key into a plain mismatch instead of an exception.
    EXPECT_EQ(7, summary.value("items", -1)) << json.out;
    EXPECT_EQ("rows", summary.value("unit", "")) << json.out;
    EXPECT_FALSE(summary.contains("bytes")) << json.out;
}

// Ends a waiting haul by a signal or by its deadline and checks three things: the status that
// tells the two apart, the message naming the cause, and a destination left as it was.
TEST(XRWHaulRunnerCancel, CancelAndTimeoutEachHaveTheirStatus) {
    struct Case {
        const char* name;
        bool fileCopy;   // a copy from a FIFO held open and never written, else the probe
        bool fifoWriter; // the FIFO has a writer (else open() itself waits)
        int timeout;     // --timeout, 0 for none
        int signal;      // sent once the haul is under way, 0 for none
        int exitCode;
        const char* error;
    };
    // Each row uses either a signal or a timeout, not both, so the expected status has a single
    // cause. SIGTERM, SIGINT and SIGHUP must all lead to an orderly cancel.
    const Case cases[] = {
        {"probe, SIGTERM", false, false, 0, SIGTERM, 4, "run cancelled by SIGTERM"},
        {"probe, SIGINT", false, false, 0, SIGINT, 4, "run cancelled by SIGINT"},
        {"probe, --timeout 1", false, false, 1, 0, 5, "run timed out after 1 s (--timeout 1)"},
        {"stalled FIFO, SIGHUP", true, true, 0, SIGHUP, 4, "copy cancelled by SIGHUP"},
        {"stalled FIFO, --timeout 1", true, true, 1, 0, 5, "copy timed out after 1 s"},
        // Opening a FIFO waits for its writer; the deadline ends that wait too.
        {"FIFO nobody opens, --timeout 1", true, false, 1, 0, 5, "copy timed out after 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        // Gives the copy something to preserve: after the cancel the old content must still be
        // there.
        writeFile(dir.file("dst"), "old");
        std::vector<std::string> arguments = {"--module", probeModule};
        if (c.timeout > 0) {
            arguments.insert(arguments.end(), {"--timeout", std::to_string(c.timeout)});
        }
        int writer = -1;
        if (c.fileCopy) {
            ASSERT_EQ(0, ::mkfifo(dir.file("src").c_str(), 0644));
            if (c.fifoWriter) {
                // On Linux, opening a FIFO for both reading and writing does not wait for a peer.
                // The descriptor then counts as a writer, so the copy's open succeeds and its read
                // waits for data that does not come.
                writer = ::open(dir.file("src").c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_LE(0, writer);
            }
            arguments.insert(arguments.end(), {"copy", dir.file("src"), dir.file("dst")});
        } else {
            arguments.insert(arguments.end(), {"run", "backup", "probe", "-s", "count=1", "-s",
                                               "mode=stall", "-d", "path=" + dir.file("out")});
        }
        // When an assertion below leaves the test early, the destructor kills the process and
        // joins its thread, so no stalled haul stays behind.
        BackgroundRunner process(arguments, isolated());
        // Must stop the test when it fails: kill() with process id 0 would send the signal to the
        // test's own process group.
        ASSERT_NE(0, process.pid());
        if (c.signal != 0) {
            // Wait until the haul runs: the probe has opened its output, the copy its
            // temporary.
            const std::string marker = c.fileCopy ? "" : dir.file("out");
            // Looks every 10 ms, for about 10 s at most. When the sign does not appear the signal
            // is sent all the same, and the checks below decide.
            for (int wait = 0; wait < 1000; ++wait) {
                // The copy's temporary may have no name in the directory, so the process id is
                // needed to find it among the open descriptors.
                if (c.fileCopy ? runnerTemporarySize(dir, process.pid()) >= 0 : exists(marker)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The sign shows only that the output is open; the pause gives the source time to
            // reach its wait, so that the signal meets a haul that is really stalled.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(process.pid(), c.signal);
        }
        // In the timeout rows nothing was sent, and this simply waits for the deadline to end the
        // process.
        const ProcessResult& result = process.finish();
        if (writer >= 0) {
            ::close(writer);
        }
        // The process must catch the signal and exit with its own status; being killed by it would
        // show here as a signal number.
        EXPECT_EQ(0, result.signal) << result.err;
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("xrw-haul: " + std::string(c.error)))
            << result.err;
        // For a copy this shows that the partial temporary did not replace the file. The probe
        // writes to "out", so for it the file must simply be untouched.
        EXPECT_EQ("old", readFile(dir.file("dst")));
        EXPECT_FALSE(hasTemporary(dir));
    }
}

// The counterpart of the FIFO source above: here the side that writes is the one stuck in open().
TEST(XRWHaulRunnerCancel, AFifoDestinationNobodyReadsEndsWithTheDeadlineOrTheFirstSignal) {
    // Opening a FIFO for writing waits for its reader; the wait must end with the haul's own
    // deadline or the first signal, not with the runner's last-resort watchdog.
    struct Case {
        const char* name;
        int timeout;
        int signal;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {"--timeout 1", 1, 0, 5, "copy timed out after 1 s (--timeout 1)"},
        {"SIGINT", 0, SIGINT, 4, "copy cancelled by SIGINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), "data");
        // Nobody opens this FIFO for reading, so the copy cannot get past opening its destination.
        ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
        std::vector<std::string> arguments;
        if (c.timeout > 0) {
            arguments = {"--timeout", std::to_string(c.timeout)};
        }
        arguments.insert(arguments.end(), {"copy", dir.file("src"), dir.file("fifo")});
        // Taken before the process starts, so the limit below covers the start, the wait and the
        // cleaning up.
        const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
        BackgroundRunner process(arguments, isolated());
        ASSERT_NE(0, process.pid());
        if (c.signal != 0) {
            // A fixed pause that lets the copy reach the blocking open before the signal is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(process.pid(), c.signal);
        }
        const ProcessResult& result = process.finish();
        // Four seconds leave room for the 1 s deadline on a slow machine, yet stay below the
        // watchdog's 5 s, so an end brought about by the watchdog would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("xrw-haul: " + std::string(c.error)))
            << result.err;
        // The FIFO itself must survive: it is the user's destination, not a file the copy made.
        EXPECT_EQ((std::set<std::string>{"fifo", "src"}), dir.entries());
    }
}

} // namespace

namespace {

TEST(XRWHaulRunnerCancel, ASecondSignalEndsAHaulThatDoesNotStop) {
    // The probe's source blocks where no cancel reaches it. The first SIGTERM asks for the
    // cancel; the second ends the process by itself, long before the watchdog's 5 s.
    ScratchDirectory dir;
    writeFile(dir.file("dst"), "old");
    // With mode=deaf the source sleeps for 30 s without watching the cancellation, so the first
    // signal alone cannot end the haul early.
    BackgroundRunner process({"--module", probeModule, "run", "backup", "probe", "-s", "count=1",
                              "-s", "mode=deaf", "-d", "path=" + dir.file("out")},
                             isolated());
    ASSERT_NE(0, process.pid());
    // Lets the haul reach that sleep; the clock starts afterwards, so only the time from the first
    // signal on is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGTERM);
    // The pause keeps the two signals apart. Two of the same kind sent back to back can merge into
    // one while the first is still pending, and the process would then see only a single request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(process.pid(), SIGTERM);
    const ProcessResult& result = process.finish();
    // Here dying of the signal is the expected end, unlike a haul that stops at the first one and
    // exits with 4.
    EXPECT_EQ(SIGTERM, result.signal) << "exit " << result.exitCode << ": " << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_EQ("old", readFile(dir.file("dst")));
    // The probe's sink writes its path in place; the runner's own files are gone.
    EXPECT_EQ((std::set<std::string>{"dst", "out"}), dir.entries());
}

// What the running process has mapped: /proc/PID/maps.
std::string mappedFiles(pid_t pid) {
    // Usable only while the process lives: its /proc entry goes away with it, so callers must read
    // this before they end it.
    return readFile("/proc/" + std::to_string(pid) + "/maps");
}

TEST(XRWHaulRunnerModules, AHaulLoadsOnlyTheModulesAndLibrariesItNeeds) {
    // The search path holds a usable module and one that is refused. A copy with the file
    // haul the runner links needs neither and must not even see the refused one; a haul of
    // the search path's module loads the path (with its warning). Neither local haul maps the
    // agent client, which only a side on another host needs. Each process is looked at
    // while its haul waits for input, then cancelled.
    struct Case {
        const char* name;
        bool fileCopy; // a copy from a FIFO held open and never written, else the probe
        bool searchPathMapped;
    };
    // The last flag stands for two things at once: the probe's copy being mapped, and the warning
    // about the refused module being printed. Both happen exactly when the search path is loaded.
    const Case cases[] = {
        {"copy with the linked file haul", true, false},
        {"run of a module of the search path", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        ASSERT_TRUE(std::filesystem::create_directories(dir.file("modules")));
        copyInto(probeModule, dir.file("modules"));
        copyInto(probeMajorModule, dir.file("modules"));
        // The full path of the copy, as it would appear in the process's map, so that the module
        // in the build directory cannot be taken for it.
        const std::string probeCopy =
            dir.file("modules/" + std::filesystem::path(probeModule).filename().string());
        int writer = -1;
        std::vector<std::string> arguments;
        if (c.fileCopy) {
            ASSERT_EQ(0, ::mkfifo(dir.file("src").c_str(), 0644));
            writer = ::open(dir.file("src").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_LE(0, writer);
            arguments = {"copy", dir.file("src"), dir.file("dst")};
        } else {
            arguments = {"run",        "backup",  "probe",
                         "-s",         "count=1", "-s",
                         "mode=stall", "-d",      "path=" + dir.file("out")};
        }
        ProcessOptions options;
        // Does not start from isolated(), because here the search path itself is under test; it
        // holds just the two modules copied above.
        options.environment = {"XRW_MODULE_PATH=" + dir.file("modules")};
        BackgroundRunner process(arguments, options);
        ASSERT_NE(0, process.pid());
        bool running = false;
        // The haul has to be under way before the map is read: a map taken too early would lack
        // the modules simply because they were not loaded yet.
        for (int wait = 0; wait < 1000 && !running; ++wait) {
            running =
                c.fileCopy ? runnerTemporarySize(dir, process.pid()) >= 0 : exists(dir.file("out"));
            if (!running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Taken before the signal and kept as text, so that it can be checked after the process
        // has gone.
        const std::string maps = mappedFiles(process.pid());
        ::kill(process.pid(), SIGTERM);
        const ProcessResult& result = process.finish();
        if (writer >= 0) {
            ::close(writer);
        }
        // Checked only now, after the process has ended, so that a haul that did not start is
        // reported with its error output.
        ASSERT_TRUE(running) << result.err;
        EXPECT_EQ(4, result.exitCode) << result.err;
        // Compares the flag with what was found, so the copy must not map the module and the run
        // must.
        EXPECT_EQ(c.searchPathMapped, maps.find(probeCopy) != std::string::npos) << maps;
        EXPECT_EQ(c.searchPathMapped,
                  result.err.find("warning: module skipped") != std::string::npos)
            << result.err;
        // Checked for both rows, since neither haul has a side on another host: no gRPC library
        // and no agent plugin may be mapped.
        EXPECT_EQ(std::string::npos, maps.find("libgrpc")) << maps;
        EXPECT_EQ(std::string::npos, maps.find("xrw-haul-agent")) << maps;
    }
}

} // namespace
