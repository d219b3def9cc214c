// SPDX-License-Identifier: Apache-2.0
// The rules xrw-haul keeps whatever the environment: closed standard streams, signals,
// bounded configuration, output write errors, refused options, machine-readable output
// and exit statuses, driven through the real binary.
#include "tests/support/HaulProcess.h"
#include "tests/tools/xrw-haul/BackgroundRunner.h"
#include "tests/tools/xrw-haul/RunnerCommand.h"
#include "tests/tools/xrw-haul/RunnerTemporary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace XRWTest;
using nlohmann::json;

// Checks the real xrw-haul binary under awkward conditions: closed or full streams, signals at a
// bad moment, oversized input and options that do not fit. Commands that end by themselves go
// through runProcess; the signal tests use StalledCopy, which feeds a FIFO and holds a copy in the
// middle of its work. Such a test first waits for underWay(), then sends a signal or closes the
// feed, and calls finish() last. Many tests also compare the full list of files in the scratch
// directory, so a temporary left behind fails them.
const std::string testModule = XRW_TEST_MODULE;

// A newline at the end adds no empty line, and a last line without one is still returned: "a\nb"
// and "a\nb\n" both give two lines. An empty line in the middle is kept, so output that should be
// pure JSON fails on it.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A copy from a FIFO that the test holds open: once the first chunk is in the temporary
// file the copy is under way, and stays so until the test closes its end or the process
// ends. The destination "dst" holds "old" before.
class StalledCopy {
public:
    // Sets up the FIFO, its first chunk and the old destination before it starts the runner, so
    // the copy finds data at once. On a failure it returns early without a runner; underWay() is
    // then false, which the tests assert before they go on.
    StalledCopy(const ScratchDirectory& dir, std::vector<std::string> arguments,
                ProcessOptions options = ProcessOptions())
        : m_dir(dir)
        , m_chunk(patternBytes(60000)) {
        if (::mkfifo(dir.file("src").c_str(), 0644) != 0) {
            return;
        }
        // Opened for reading and writing, so the open does not wait for the runner, and the FIFO
        // has a writer until closeFeed(). The child does not inherit it because of O_CLOEXEC; its
        // own copy would keep the end of file from ever arriving. The 60000 bytes of the chunk
        // stay below the 65536 that a Linux pipe holds by default, so the write does not block.
        m_feed = ::open(dir.file("src").c_str(), O_RDWR | O_CLOEXEC);
        // The chunk fits in the FIFO before anyone reads.
        if (m_feed < 0 || ::write(m_feed, m_chunk.data(), m_chunk.size()) !=
                              static_cast<ssize_t>(m_chunk.size())) {
            return;
        }
        writeFile(dir.file("dst"), "old");
        // The two operands come last, after the command and options of the caller, who passes for
        // example {"copy", "--quiet"}.
        arguments.insert(arguments.end(), {dir.file("src"), dir.file("dst")});
        m_runner.reset(new BackgroundRunner(arguments, options));
    }

    ~StalledCopy() {
        // Killed before the feed closes, so that it never sees the end of its source.
        if (m_runner) {
            // SIGKILL cannot be caught or ignored, so this also ends a copy that was started with
            // other signals ignored. A test that leaves early through a failed ASSERT is cleaned
            // up here.
            m_runner->signal(SIGKILL);
        }
        closeFeed();
        m_runner.reset();
    }

    // Waits (10 s at most) until the temporary file holds the first chunk.
    bool underWay() const {
        for (int wait = 0; wait < 1000; ++wait) {
            // Waits for the exact size of 60000 bytes, not for the mere existence of the file. At
            // that point the copy has taken all that the FIFO held and waits for more, a state
            // that lasts until the test acts.
            if (m_runner && runnerTemporarySize(m_dir, m_runner->startedPid()) ==
                                static_cast<off_t>(m_chunk.size())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Does nothing when the copy was not started, so that no signal goes to a process that does
    // not exist.
    void signal(int number) {
        if (m_runner) {
            m_runner->signal(number);
        }
    }
    // Closes the writing end of the FIFO, which the copy sees as the end of its source and
    // completes on. The descriptor is reset to -1, so the destructor may call this again after a
    // test has done so.
    void closeFeed() {
        if (m_feed >= 0) {
            ::close(m_feed);
            m_feed = -1;
        }
    }
    // Without a runner the result is an empty one kept in this object. Either way it is a
    // reference, valid as long as the StalledCopy lives.
    const ProcessResult& finish() { return m_runner ? m_runner->finish() : m_notRun; }
    const std::string& chunk() const { return m_chunk; }

private:
    // Held by reference: the directory must be declared before the copy, as the tests do, so that
    // it is destroyed after it.
    const ScratchDirectory& m_dir;
    const std::string m_chunk;
    // -1 while there is no open descriptor, before the open and after closeFeed().
    int m_feed = -1;
    std::unique_ptr<BackgroundRunner> m_runner; // none when the FIFO could not be set up
    ProcessResult m_notRun;
};

TEST(XRWHaulRunnerSignals, EveryTerminatingSignalRemovesTheTemporaryAndEndsTheProcessByIt) {
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT cancel the haul instead: status 4.
    std::vector<int> numbers = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,  SIGPIPE,      SIGXFSZ,
                                SIGXCPU, SIGUSR1, SIGUSR2,   SIGALRM,  SIGVTALRM,    SIGPROF,
                                SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
#if !defined(XRW_SANITIZED)
    // Left out of sanitized builds, where the sanitizer's runtime can take over these signals and
    // end the process in its own way.
    numbers.insert(numbers.end(), {SIGABRT, SIGSEGV, SIGBUS});
#endif
    for (int number : numbers) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(number) + " (" + ::strsignal(number) +
                     ")");
        ScratchDirectory dir;
        StalledCopy copy(dir, {"copy"});
        ASSERT_TRUE(copy.underWay()) << "the copy never got under way";
        copy.signal(number);
        const ProcessResult& result = copy.finish();
        // Four signals are requests to cancel and lead to a normal exit with status 4. The others
        // must end the process by the very signal that was sent, so that a shell or a parent sees
        // the true cause, though the temporary is removed first.
        if (number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGQUIT) {
            EXPECT_EQ(0, result.signal);
            EXPECT_EQ(4, result.exitCode) << result.err;
            EXPECT_NE(std::string::npos, result.err.find("xrw-haul: copy cancelled by SIG"))
                << result.err;
        } else {
            EXPECT_EQ(number, result.signal) << "exit " << result.exitCode << ": " << result.err;
        }
        EXPECT_EQ("old", readFile(dir.file("dst")));
        // "src" is the FIFO itself. A temporary would show up as a third name.
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWHaulRunnerSignals, ASignalTheCallerIgnoredStaysIgnored) {
    // nohup leaves SIGHUP ignored; a caller may ignore SIGPIPE: the copy goes on and ends well.
    for (int number : {SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(::strsignal(number));
        ScratchDirectory dir;
        ProcessOptions options;
        // An ignored signal stays ignored across exec, so the runner starts with it ignored. It
        // must notice that and not install a handler of its own, which would undo the caller's
        // choice.
        options.ignoredSignals = {number};
        StalledCopy copy(dir, {"copy", "--quiet"}, options);
        ASSERT_TRUE(copy.underWay());
        copy.signal(number);
        // If the signal did have an effect it would show in this time, while the copy is still
        // waiting. Only after it does the source come to its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        copy.closeFeed();
        const ProcessResult& result = copy.finish();
        EXPECT_EQ(0, result.signal);
        EXPECT_EQ(0, result.exitCode) << result.err;
        // Compared inside EXPECT_TRUE, as elsewhere for large contents, so that a failure does not
        // print 60000 bytes twice.
        EXPECT_TRUE(readFile(dir.file("dst")) == copy.chunk());
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

// A closed standard stream leaves its number free, and the next file that is opened gets the
// lowest free one. Without care the source could become descriptor 0, or the destination
// descriptor 1 or 2, and then take in the log lines and the summary. The cases close the streams
// in several combinations and compare the destination byte by byte.
TEST(XRWHaulRunnerStreams, ClosedStandardStreamsNeitherFeedNorReceiveTheHaul) {
    const std::string content = patternBytes(300000, 4);
    struct Case {
        const char* name;
        std::vector<std::string> arguments; // SRC and DST as "SRC", "DST"
        bool closeIn;
        bool closeOut;
        bool closeErr;
        int exitCode;
        const char* error; // part of standard error, when it is open
    };
    // The first three cases name the closed stream itself as SRC or DST and must fail. The others
    // copy between files and must succeed, most of them with -v or --progress so that there is
    // text to go astray.
    const Case cases[] = {
        {"stdin closed, SRC '-'",
         {"copy", "-", "DST"},
         true,
         false,
         false,
         1,
         "copy failed: cannot read '-': standard input is closed"},
        {"stdin closed, SRC '-', --verify",
         {"copy", "--verify", "-", "DST"},
         true,
         false,
         false,
         1,
         "standard input is closed"},
        {"stdout closed, DST '-'",
         {"copy", "SRC", "-"},
         false,
         true,
         false,
         1,
         "copy failed: cannot write '-': standard output is closed"},
        {"stdin closed, files", {"-v", "copy", "SRC", "DST"}, true, false, false, 0, ""},
        {"stdout and stderr closed, -v", {"-v", "copy", "SRC", "DST"}, false, true, true, 0, ""},
        {"all closed, -v --verify",
         {"-v", "copy", "--verify", "SRC", "DST"},
         true,
         true,
         true,
         0,
         ""},
        {"stderr closed, -v --progress",
         {"-v", "--progress", "copy", "SRC", "DST"},
         false,
         false,
         true,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), content);
        writeFile(dir.file("dst"), "old");
        std::vector<std::string> arguments;
        // The placeholders are replaced here because the scratch directory is new for each case,
        // while the table is built once.
        for (const std::string& word : c.arguments) {
            arguments.push_back(word == "SRC"   ? dir.file("src")
                                : word == "DST" ? dir.file("dst")
                                                : word);
        }
        ProcessOptions options;
        options.closeStdin = c.closeIn;
        options.closeStdout = c.closeOut;
        options.closeStderr = c.closeErr;
        ProcessResult result = runProcess(haul(arguments), options);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        // A closed standard error leaves nothing to look at. For a successful case the expected
        // part is the empty text, which is found in any output.
        if (!c.closeErr) {
            EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        }
        // A failed copy must leave the old destination as it was, and a successful one must match
        // the source exactly, so even one stray log line in the file is noticed.
        if (c.exitCode == 0) {
            EXPECT_TRUE(readFile(dir.file("dst")) == content)
                << "the destination holds something else than the source, "
                << readFile(dir.file("dst")).size() << " bytes";
        } else {
            EXPECT_EQ("old", readFile(dir.file("dst")));
        }
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWHaulRunnerStreams, StandardErrorSharedWithTheDataGetsNothingDuringTheHaul) {
    const std::string content = patternBytes(2u << 20, 6);
    ScratchDirectory dir;
    writeFile(dir.file("src"), content);
    ProcessOptions options;
    // Both streams now end in the same place as the copied data. With -v, --progress and the
    // raised log level there are three sources of text that would show up between the bytes of the
    // 2 MiB content.
    options.stderrToStdout = true;
    options.environment = {"XRW_LOG_LEVEL=5"};
    ProcessResult result =
        runProcess(haul({"-v", "--progress", "copy", dir.file("src"), "-"}), options);
    EXPECT_EQ(0, result.exitCode);
    // The size is compared first for a readable failure: the difference tells how many bytes of
    // text got in.
    EXPECT_EQ(content.size(), result.out.size());
    EXPECT_TRUE(result.out == content) << "log lines, progress or the summary are in the data";
}

// A command that could not deliver its output must not report success, even if its real work was
// done. The two copies to "dst" show this: what fails there is the summary, not the data, and the
// status is 1 all the same.
TEST(XRWHaulRunnerOutput, AWriteErrorOnStandardOutputFailsTheCommand) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), patternBytes(100000));
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"--json", "list"},
        {"--help"},
        {"--version"},
        {"copy", dir.file("src"), dir.file("dst")},
        {"--json", "copy", dir.file("src"), dir.file("dst")},
        {"copy", dir.file("src"), "-"},
    };
    ProcessOptions options;
    // /dev/full can be opened like a normal file, but writing to it fails with "No space left on
    // device". A short text such as that of --version may sit in a buffer until it is flushed, so
    // the error may come up only at the very end.
    options.stdoutFile = "/dev/full";
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(joined(arguments));
        ProcessResult result = runProcess(haul(arguments), options);
        EXPECT_EQ(1, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("No space left on device")) << result.err;
    }
}

TEST(XRWHaulRunnerUsage, ConfigurationLargerThanOneMebibyteIsRefusedWithoutReadingItAll) {
    ScratchDirectory dir;
    const std::size_t mebibyte = 1u << 20;
    // Comment lines only: a file of any of these sizes parses when it is let in.
    auto comments = [](std::size_t size) {
        std::string text;
        while (text.size() + 128 <= size) {
            text += "# " + std::string(61, 'c') + "\n";
        }
        text += "#" + std::string(size - text.size() - 2, 'c') + "\n";
        return text;
    };
    writeFile(dir.file("exact.conf"), comments(mebibyte));
    writeFile(dir.file("over.conf"), comments(mebibyte + 1));
    writeFile(dir.file("two.conf"), comments(2 * mebibyte));
    struct Case {
        std::string path;
        int exitCode;
    };
    // One mebibyte exactly is let in and one byte more is refused. /dev/zero has no end and no
    // useful size to ask for, so the limit has to hold for the bytes actually read; a runner that
    // read it all first would not come back.
    const Case cases[] = {
        {dir.file("exact.conf"), 0},
        {dir.file("over.conf"), 2},
        {dir.file("two.conf"), 2},
        {"/dev/zero", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProcessResult result = runProcess(haul({"--config", c.path, "list"}));
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        if (c.exitCode != 0) {
            EXPECT_NE(std::string::npos, result.err.find("cannot load the configuration: '" +
                                                         c.path + "' is larger than 1 MiB"))
                << result.err;
            // The refusal comes before the command runs, so nothing of the list is printed.
            EXPECT_EQ("", result.out);
        } else {
            EXPECT_EQ("", result.err);
        }
    }
}

TEST(XRWHaulRunnerUsage, VerifyOnADestinationThatCannotBeReadBackIsRefused) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
    // A stream, a device and a FIFO, none of which gives back what was written to it. Nobody reads
    // the FIFO, so a runner that opened it for writing before the check would hang here instead of
    // ending with status 2.
    for (const std::string& destination :
         {std::string("-"), std::string("/dev/null"), dir.file("fifo")}) {
        SCOPED_TRACE(destination);
        ProcessResult result = runProcess(haul({"copy", "--verify", dir.file("src"), destination}));
        EXPECT_EQ(2, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("--verify needs a destination that can be read back"))
            << result.err;
        EXPECT_EQ("", result.out);
    }
    EXPECT_EQ((std::set<std::string>{"fifo", "src"}), dir.entries());
}

TEST(XRWHaulRunnerModules, AModuleThatCannotBeLoadedHasItsOwnStatus) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    // More than 4 KiB of text, long enough to hold an ELF header, so that the loader rejects the
    // content. The 4 bytes of "src" are rejected for their length instead, which gives the other
    // message.
    writeFile(dir.file("text.so"), std::string(4096, '#') + "not a shared object\n");
    struct Case {
        std::string module;
        std::string reason;
    };
    const Case cases[] = {
        {dir.file("missing.so"), "No such file or directory"},
        {dir.file("text.so"), "invalid ELF header"},
        {dir.file("src"), "file too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        ProcessResult result =
            runProcess(haul({"--module", c.module, "copy", dir.file("src"), dir.file("dst")}));
        // The same status 3 for a missing file, a wrong format and a file that is too short; the
        // reason in the message tells them apart.
        EXPECT_EQ(3, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("cannot load module '" + c.module + "'"))
            << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
        EXPECT_EQ("", result.out);
        // The modules are loaded before the copy begins, so a bad one leaves no destination,
        // although the file haul does not depend on it.
        EXPECT_FALSE(exists(dir.file("dst")));
    }
}

// Parses each line of `text` as one JSON object; a line that does not parse fails the test.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> objects;
    for (const std::string& line : linesOf(text)) {
        // A failed parse gives a discarded value, which is no object either and fails both checks.
        // EXPECT is used since ASSERT needs a function that returns void; the value is still
        // added, so the number of objects matches the number of lines.
        json object = json::parse(line, nullptr, false);
        EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(object.is_object()) << line;
        objects.push_back(object);
    }
    return objects;
}

// Reads the progress as a program would, one JSON object for each line of standard error, and
// checks that the byte count does not go back, that the phases come in order and that the last
// line has the final total.
TEST(XRWHaulRunnerProgress, JsonProgressLinesParseAndEndWithTheFinalTotal) {
    // 24 MiB and 3 bytes, 25165827 in all: large enough to take some time, and not a whole number
    // of blocks, so the final total must include a short last piece.
    const std::string content = patternBytes((24u << 20) + 3, 8);
    struct Case {
        const char* name;
        bool fromPipe; // the size is unknown until the end
        bool verify;
        std::vector<std::string> phases; // each phase once, in the order they came
    };
    const Case cases[] = {
        {"file, --verify", false, true, {"sending", "syncing", "verifying", "done"}},
        {"pipe", true, false, {"sending", "syncing", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), content);
        ProcessOptions options;
        if (c.fromPipe) {
            options.stdinFromPipe = true;
            options.stdinData = content;
        }
        std::vector<std::string> arguments = {"--progress=json", "--quiet", "copy",
                                              c.fromPipe ? "-" : dir.file("src"), dir.file("dst")};
        if (c.verify) {
            // Position 3 is right after "copy" and before SRC: the two global options and the
            // command take the places 0 to 2.
            arguments.insert(arguments.begin() + 3, "--verify");
        }
        ProcessResult result = runProcess(haul(arguments), options);
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.out);
        // With --quiet nothing but progress may be on standard error, so a log line or a summary
        // there would fail to parse.
        std::vector<json> lines = jsonLines(result.err);
        ASSERT_GE(lines.size(), 2u) << result.err;
        std::uint64_t previous = 0;
        std::vector<std::string> phases;
        for (const json& line : lines) {
            ASSERT_TRUE(line.contains("phase") && line["phase"].is_string()) << line;
            ASSERT_TRUE(line.contains("bytes") && line["bytes"].is_number_unsigned()) << line;
            // For a pipe the total is not known at first, so here the key must merely be there;
            // its value is compared in each line for a file, and in the last line for both.
            ASSERT_TRUE(line.contains("total")) << line;
            ASSERT_TRUE(line.contains("rate") && line["rate"].is_number()) << line;
            EXPECT_GE(line["bytes"].get<std::uint64_t>(), previous) << line;
            // Notes a phase when it differs from the one before: "sending", "sending", "syncing",
            // "done" gives three entries. A phase that came back later would be noted again and
            // fail the comparison.
            if (phases.empty() || phases.back() != line["phase"].get<std::string>()) {
                phases.push_back(line["phase"].get<std::string>());
            }
            previous = line["bytes"].get<std::uint64_t>();
            if (!c.fromPipe) {
                EXPECT_EQ(content.size(), line["total"].get<std::uint64_t>()) << line;
            }
        }
        // After the bytes are sent the line names what the haul still does.
        EXPECT_EQ(c.phases, phases) << result.err;
        const json& last = lines.back();
        EXPECT_EQ("done", last["phase"]);
        EXPECT_EQ(content.size(), last["bytes"].get<std::uint64_t>());
        EXPECT_EQ(content.size(), last["total"].get<std::uint64_t>());
    }
}

TEST(XRWHaulRunnerJson, SummaryIsOneJsonObjectForSuccessAndFailure) {
    ScratchDirectory dir;
    const std::string content = patternBytes(123457, 2);
    // A name that is not UTF-8 must still give valid JSON.
    const std::string oddName = dir.file("src\xff\xfe\"\\\n");
    writeFile(oddName, content);
    ProcessResult ok = runProcess(haul({"--json", "copy", "--verify", oddName, dir.file("dst")}));
    ASSERT_EQ(0, ok.exitCode) << ok.err;
    std::vector<json> okLines = jsonLines(ok.out);
    ASSERT_EQ(1u, okLines.size()) << ok.out;
    EXPECT_EQ("ok", okLines[0]["result"]);
    EXPECT_EQ(0, okLines[0]["status"]);
    EXPECT_EQ(content.size(), okLines[0]["bytes"].get<std::uint64_t>());
    EXPECT_EQ(true, okLines[0]["verified"]);
    // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(64u, okLines[0]["sha256"].get<std::string>().size());
    EXPECT_EQ(dir.file("dst"), okLines[0]["destination"]);

    // A failed command still writes its object to standard output, with the same number in
    // "status" as the exit status, so a script can read one stream in both cases.
    ProcessResult failed =
        runProcess(haul({"--json", "copy", dir.file("missing"), dir.file("dst2")}));
    EXPECT_EQ(1, failed.exitCode);
    std::vector<json> failedLines = jsonLines(failed.out);
    ASSERT_EQ(1u, failedLines.size()) << failed.out;
    EXPECT_EQ("failed", failedLines[0]["result"]);
    EXPECT_EQ(1, failedLines[0]["status"]);
    EXPECT_NE(std::string::npos, failedLines[0]["error"].get<std::string>().find(
                                     "cannot open '" + dir.file("missing")))
        << failedLines[0];
}

// Walks all registries and compares their creators with what the file haul and the test module
// register. Registries without a creator are expected to be listed with an empty list, so a name
// that lands in the wrong registry fails in two places.
TEST(XRWHaulRunnerJson, ListAsJsonHasEveryRegistryInTableOrder) {
    const char* const kinds[] = {"Backup",     "Restore",    "SelectiveRestore",
                                 "MigrateV2P", "MigrateP2V", "MigrateV2V",
                                 "File",       "PkgMMigrate"};
    const char* const roles[] = {"Control", "Serializer", "Deserializer"};
    ProcessResult result = runProcess(haul({"--module", testModule, "--json", "list"}));
    ASSERT_EQ(0, result.exitCode) << result.err;
    json parsed = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << result.out;
    const json& document = parsed["registries"];
    ASSERT_TRUE(document.is_array());
    // Stops the test when the table is shorter, because the loops below index it without a further
    // check. 8 kinds with 3 roles make 24.
    ASSERT_EQ(24u, document.size());
    std::size_t row = 0;
    for (const char* kind : kinds) {
        for (const char* role : roles) {
            // The row is 3 times the number of the kind plus that of the role. "PkgMMigrate
            // Deserializer", the last one, is 7 * 3 + 2 = 23.
            const json& registry = document[row++];
            EXPECT_EQ(kind, registry["kind"]);
            EXPECT_EQ(role, registry["role"]);
            const std::string title = std::string(kind) + " " + role;
            std::vector<std::string> names;
            for (const json& creator : registry["creators"]) {
                // The place of registration is part of the name compared: the test module adds
                // "test-sink" as an agent creator, so it must appear as "test-sink/agent", while
                // its other two are local.
                names.push_back(creator["name"].get<std::string>() + "/" +
                                creator["where"].get<std::string>());
            }
            std::vector<std::string> expected;
            if (title == "File Control") {
                expected = {"local/local", "test-haul/local"};
            } else if (title == "File Serializer" || title == "File Deserializer") {
                expected = {"local/local"};
            } else if (title == "Backup Serializer") {
                expected = {"test-source/local"};
            } else if (title == "PkgMMigrate Deserializer") {
                expected = {"test-sink/agent"};
            }
            EXPECT_EQ(expected, names) << title;
        }
    }
}

// Looks for the exact wording of each status from 0 to 5, so a change to the statuses or their
// text has to be made here as well.
TEST(XRWHaulRunnerUsage, HelpStatesTheGuaranteesAndEveryExitStatus) {
    ProcessResult help = runProcess(haul({"--help"}));
    ASSERT_EQ(0, help.exitCode);
    for (const char* part :
         {"What copy guarantees:", "Exit status:", "  0  success", "  1  the haul failed",
          "  2  usage error", "  3  a module could not be loaded", "  4  the haul was cancelled",
          "  5  the haul did not end before the --timeout deadline", "SIGKILL", "/dev/null",
          "--progress", "--json"}) {
        EXPECT_NE(std::string::npos, help.out.find(part)) << part;
    }
}

} // namespace

namespace {

// Checks each writing option by a trace it leaves in the file system, not by the runner's
// messages: the mode and times, the inode, the allocated blocks. At the end the same options are
// given where they do not apply.
TEST(XRWHaulRunnerCopy, WritingOptionsReachTheFileHaul) {
    ScratchDirectory dir;
    const std::string content = patternBytes(200000, 3);
    writeFile(dir.file("src"), content, 0640);
    // Access and modification time are both set to a moment in 2001, so a kept time cannot be
    // mistaken for the time of the copy.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("src").c_str(), old, 0));
    ProcessOptions options;
    // A strict umask makes the two modes differ: it removes all rights of group and others, so a
    // plain copy has 0600, and 0640 can only appear if the mode of SRC is set explicitly.
    options.umask = 077;

    // -p: SRC's mode and times, not the umask's.
    ProcessResult plain = runProcess(haul({"copy", dir.file("src"), dir.file("plain")}), options);
    ASSERT_EQ(0, plain.exitCode) << plain.err;
    EXPECT_EQ(0600, permissions(dir.file("plain")));
    ProcessResult kept =
        runProcess(haul({"copy", "-p", dir.file("src"), dir.file("kept")}), options);
    ASSERT_EQ(0, kept.exitCode) << kept.err;
    EXPECT_EQ(0640, permissions(dir.file("kept")));
    struct stat status;
    ASSERT_EQ(0, ::stat(dir.file("kept").c_str(), &status));
    EXPECT_EQ(1000000000, status.st_mtim.tv_sec);

    // --in-place: the inode, and so a hard link, keeps the new content.
    writeFile(dir.file("dst"), "old content");
    // A second name for the same inode. If the copy put a new file in the place of "dst", this
    // name would still show "old content"; reading the new content through it proves that the file
    // itself was rewritten.
    ASSERT_EQ(0, ::link(dir.file("dst").c_str(), dir.file("link").c_str()));
    ProcessResult inPlace =
        runProcess(haul({"copy", "--in-place", dir.file("src"), dir.file("dst")}), options);
    ASSERT_EQ(0, inPlace.exitCode) << inPlace.err;
    EXPECT_TRUE(readFile(dir.file("link")) == content);

    // --sparse-zeros: a file of zeros without holes becomes one mostly made of holes.
    writeFile(dir.file("zeros"), std::string(8u << 20, '\0'));
    ProcessResult sparse = runProcess(
        haul({"copy", "--sparse-zeros", dir.file("zeros"), dir.file("sparse")}), options);
    ASSERT_EQ(0, sparse.exitCode) << sparse.err;
    ASSERT_EQ(0, ::stat(dir.file("sparse").c_str(), &status));
    EXPECT_EQ(8 << 20, status.st_size);
    // st_blocks counts units of 512 bytes. Written out, 8 MiB would take 16384 of them; the limit
    // of 1 MiB allows fewer than 2048, which leaves room for what the file system needs itself.
    // The size seen by a reader must still be the full 8 MiB.
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the zeros were written as data";
    // Whether the data was synced cannot be seen from outside, so what is checked is that the
    // option is accepted and the content is complete.
    ProcessResult noSync =
        runProcess(haul({"copy", "--no-sync", dir.file("src"), dir.file("unsynced")}), options);
    ASSERT_EQ(0, noSync.exitCode) << noSync.err;
    EXPECT_TRUE(readFile(dir.file("unsynced")) == content);

    // A haul that does not offer them refuses them, as run and list do.
    const std::vector<std::vector<std::string>> refused = {
        {"--module", testModule, "copy", "-p", "--haul", "test-haul", "SRC", "DST"},
        {"--module", testModule, "copy", "--in-place", "--haul", "test-haul", "SRC", "DST"},
        {"run", "backup", "probe", "--sparse-zeros"},
        {"list", "--no-sync"},
    };
    // Taken by value, because the placeholders are replaced in the copy and the table is const.
    for (std::vector<std::string> arguments : refused) {
        for (std::string& word : arguments) {
            word = word == "SRC" ? dir.file("src") : word == "DST" ? dir.file("other") : word;
        }
        SCOPED_TRACE(joined(arguments));
        ProcessResult result = runProcess(haul(arguments));
        EXPECT_EQ(2, result.exitCode) << result.err;
        // "other" is the destination of the refused copies. That it does not exist shows that the
        // options were checked before the haul began.
        EXPECT_FALSE(exists(dir.file("other")));
    }
}

} // namespace
