// SPDX-License-Identifier: Apache-2.0
// The logger (threshold, environment, sink, formatting of long lines, standard error
// format), the per-thread error text, and the swappable agent access address function.
#include "tests/support/LogCapture.h"

#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using XRW::Log;

#if defined(_WIN32)
// The Windows C library sets and removes environment variables with _putenv_s.
int setenv(const char* name, const char* value, int) {
    // The third argument can be ignored because the calls here pass 1 and _putenv_s replaces an
    // existing value anyway.
    return _putenv_s(name, value);
}
int unsetenv(const char* name) {
    // An empty value removes the variable on Windows, so the empty-string case of the threshold
    // test runs there as a second unset case. Both expect 2.
    return _putenv_s(name, "");
}
#endif
using XRWTest::LogCapture;
using XRWTest::LogLine;

TEST(Logger, ShowsOnlyLevelsUpToTheThreshold) {
    struct Case {
        int threshold;
        std::vector<int> shown;
    };
    // A threshold shows the levels from 1 up to itself: 0 shows nothing, and 100 lies above the
    // levels used here, so all five come through.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {2, {1, 2}}, {4, {1, 2, 3, 4}}, {100, {1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        LogCapture capture(c.threshold);
        for (int level = 1; level <= 5; ++level) {
            Log.put(level, "level %d", level);
        }
        std::vector<int> shown;
        for (const LogLine& line : capture.lines()) {
            EXPECT_EQ(line.text, "level " + std::to_string(line.level));
            shown.push_back(line.level);
        }
        EXPECT_EQ(shown, c.shown);
    }
}

// The threshold is read from XRW_LOG_LEVEL when the process first logs; each case runs in a
// fresh process, which reports the threshold it found as its exit code.
TEST(Logger, ThresholdComesFromTheEnvironmentWithDefaultTwo) {
    // The threadsafe style starts the test program anew for each exit check. A plain fork would
    // inherit a threshold this process may already have read, and the variable would have no
    // effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value; // null: not set
        int threshold;
    };
    // Text that is not wholly a number, a negative number or one that is too large falls back to
    // 2. The expected values fit in an exit status, which keeps only eight bits on POSIX; an
    // accepted 100000 would show up as 160 and still fail its case.
    const Case cases[] = {{nullptr, 2}, {"", 2},    {"4", 4},  {"0", 0},  {"1", 1},
                          {"99", 99},   {"abc", 2}, {"3x", 2}, {"-1", 2}, {"100000", 2}};
    const char* saved = std::getenv("XRW_LOG_LEVEL");
    // The text is copied because changing the environment may invalidate the pointer from getenv.
    // After this line the pointer is only compared with null.
    const std::string savedValue = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset");
        if (c.value != nullptr) {
            setenv("XRW_LOG_LEVEL", c.value, 1);
        } else {
            unsetenv("XRW_LOG_LEVEL");
        }
        // The exit call, and with it the reading of the threshold, runs in the child process,
        // which has the variable as set just above.
        EXPECT_EXIT(std::exit(Log.threshold()), ::testing::ExitedWithCode(c.threshold), "");
    }
    if (saved != nullptr) {
        setenv("XRW_LOG_LEVEL", savedValue.c_str(), 1);
    } else {
        unsetenv("XRW_LOG_LEVEL");
    }
}

TEST(Logger, FormatsPrintfStyleAndKeepsLongLinesWhole) {
    LogCapture capture;
    // The format %05.1f rounds 3.14159 to 3.1 and pads it with zeros to five characters, giving
    // 003.1; the doubled percent sign gives a single one.
    Log.put(2, "[%s] %d-%05.1f %c%%", "XRWTest::format", 42, 3.14159, 'z');
    // The suffix adds two characters, so the lines are 512, 513, 514, 515, 602 and 10002 long. The
    // 7 at the end shows that the tail was not cut off.
    const std::size_t sizes[] = {510, 511, 512, 513, 600, 10000};
    for (std::size_t size : sizes) {
        Log.put(1, "%s|%d", std::string(size, 'L').c_str(), 7);
    }
    std::vector<LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1 + std::size(sizes));
    EXPECT_EQ(lines[0], (LogLine{2, "[XRWTest::format] 42-003.1 z%"}));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        // Shifted by one because the short formatted line comes first.
        EXPECT_EQ(lines[i + 1].text, std::string(sizes[i], 'L') + "|7");
    }
}

TEST(Logger, WritesOneStampedLinePerCallToStandardErrorWithoutSink) {
    LogCapture restore; // brings back the sink and threshold that were there before
    // An empty sink sends the lines to standard error, which is captured from here until the text
    // is fetched.
    Log.setSink(XRW::Logger::Sink());
    Log.setThreshold(4);
    const std::string longText(3000, 'q');
    ::testing::internal::CaptureStderr();
    Log.put(4, "[XRWTest::stderr] %s", "short");
    Log.put(1, "%s", longText.c_str());
    Log.put(5, "hidden");
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::regex expected(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[4\\] "
        "\\[XRWTest::stderr\\] short\\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[1\\] q{3000}\\n");
    // The whole output must match, so a third line for the hidden level 5 message, or a missing
    // line end, fails the test too.
    EXPECT_TRUE(std::regex_match(out, expected)) << out.substr(0, 200);
}

TEST(Logger, SetSinkHandsBackTheSinkItReplaces) {
    LogCapture capture;
    int calls = 0;
    // The lambda refers to the local counter, so it has to be out of the logger again before the
    // test returns.
    XRW::Logger::Sink previous = Log.setSink([&](int, const std::string&) { ++calls; });
    ASSERT_TRUE(previous);
    Log.put(1, "to the new sink");
    // Puts the capture's sink back and receives the counting one. The line logged before this
    // raised the counter; the next one reaches only the capture.
    XRW::Logger::Sink mine = Log.setSink(previous);
    ASSERT_TRUE(mine);
    Log.put(1, "back to the capture");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{1, "back to the capture"}}));
}

TEST(Logger, LinesFromManyThreadsArriveWhole) {
    LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Each thread fills its lines with its own letter, from a for thread 0 to h for
                // thread 7, so a line mixed from two threads would not compare equal.
                Log.put(2, "thread %d line %d %s", t, i, std::string(700, 'a' + t).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Holds the next line number expected from each thread. Lines of different threads may
    // interleave freely, but those of one thread must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    std::vector<LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const LogLine& line : lines) {
        int t = -1;
        int i = -1;
        // Fatal checks here, because the parsed thread number is used as an index just below.
        ASSERT_EQ(std::sscanf(line.text.c_str(), "thread %d line %d", &t, &i), 2) << line.text;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
        EXPECT_EQ(line.text, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(700, static_cast<char>('a' + t)));
    }
}

TEST(ErrorText, IsFormattedReplacedAndNeverNull) {
    // A new thread is needed because earlier tests may have left a text on this one. A failed
    // ASSERT leaves only the lambda, so the join below still happens.
    std::thread fresh([] {
        ASSERT_NE(XRW::getErrorMessage(), nullptr);
        EXPECT_STREQ(XRW::getErrorMessage(), "") << "a new thread starts with an empty text";
    });
    fresh.join();
    XRW::setErrorMessage("Can't open %s: code %d", "/nowhere", 13);
    EXPECT_STREQ(XRW::getErrorMessage(), "Can't open /nowhere: code 13");
    XRW::setErrorMessage("plain text");
    EXPECT_STREQ(XRW::getErrorMessage(), "plain text");
    const std::string longText(5000, 'e');
    // The result is 5001 characters long, and the exclamation mark at its end shows that nothing
    // was cut off.
    XRW::setErrorMessage("%s!", longText.c_str());
    EXPECT_EQ(std::string(XRW::getErrorMessage()), longText + "!");
    // An empty result must replace the long text and still give a valid pointer.
    XRW::setErrorMessage("%s", "");
    ASSERT_NE(XRW::getErrorMessage(), nullptr);
    EXPECT_STREQ(XRW::getErrorMessage(), "");
}

TEST(ErrorText, EachThreadKeepsItsOwn) {
    XRW::setErrorMessage("main's text");
    std::string seenByOther;
    std::thread other([&] {
        // Read before this thread sets a text of its own, so it would show the main thread's text
        // if the two shared one.
        seenByOther = XRW::getErrorMessage();
        XRW::setErrorMessage("other's text");
        EXPECT_STREQ(XRW::getErrorMessage(), "other's text");
    });
    // The join must come before seenByOther is read, since the other thread writes it without a
    // lock.
    other.join();
    EXPECT_EQ(seenByOther, "");
    EXPECT_STREQ(XRW::getErrorMessage(), "main's text");
}

// Restores the access address function when a test ends, whatever it assigned.
class AccessAddressTest : public ::testing::Test {
protected:
    // GoogleTest runs this after a failed ASSERT or a skip too, so an assigned function doesn't
    // reach the next test.
    void TearDown() override { XRW::getConfigAgentAccessAddress = m_saved; }

private:
    // Taken when the fixture object is built, which happens anew for each test and before its body
    // runs.
    XRW::XRWAgentAccessAddressFunction m_saved = XRW::getConfigAgentAccessAddress;
};

// Puts its input into the result, so the caller can see that both arguments arrived.
int fixedAddress(std::string& out, const std::string& in) {
    out = "192.0.2.10/" + in;
    return 0;
}
// Fails without touching the output; the 7 must come back to the caller unchanged.
int noAddress(std::string&, const std::string&) {
    return 7;
}

TEST_F(AccessAddressTest, AssignedFunctionIsTheOneCalledUntilTheDefaultIsRestored) {
    EXPECT_EQ(XRW::getConfigAgentAccessAddress, &XRW::defaultAgentAccessAddress);
    std::string out = "untouched";
    XRW::getConfigAgentAccessAddress = &fixedAddress;
    EXPECT_EQ(XRW::getConfigAgentAccessAddress(out, "eth9"), 0);
    EXPECT_EQ(out, "192.0.2.10/eth9");
    XRW::getConfigAgentAccessAddress = &noAddress;
    out = "untouched";
    EXPECT_EQ(XRW::getConfigAgentAccessAddress(out, ""), 7);
    EXPECT_EQ(out, "untouched");
    XRW::getConfigAgentAccessAddress = &XRW::defaultAgentAccessAddress;
    // The code -1 comes from the default function, which shows that the pointer no longer leads to
    // noAddress.
    EXPECT_EQ(XRW::getConfigAgentAccessAddress(out, "no-such-interface-xrw"), -1);
}

TEST_F(AccessAddressTest, DefaultGivesAHostAddressOrFailsLeavingOutAlone) {
    std::string out = "untouched";
    EXPECT_NE(XRW::defaultAgentAccessAddress(out, "no-such-interface-xrw"), 0);
    EXPECT_EQ(out, "untouched");
    // With an empty interface name the function may still fail on a host that has only loopback.
    // The output must then be unchanged, and the test is skipped instead of failed.
    if (XRW::defaultAgentAccessAddress(out, "") != 0) {
        EXPECT_EQ(out, "untouched");
        GTEST_SKIP() << "this host has no non-loopback IPv4 address";
    }
    // inet_pton returns 1 only for a well-formed dotted address, so an interface name or a
    // trailing port would be caught here. The check below rules out the whole 127 range, not just
    // 127.0.0.1.
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, out.c_str(), &address), 1) << out;
    EXPECT_NE(out.compare(0, 4, "127."), 0) << out;
}

} // namespace
