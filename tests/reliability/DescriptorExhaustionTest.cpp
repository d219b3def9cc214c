// SPDX-License-Identifier: Apache-2.0
// Descriptors exhausted (RLIMIT_NOFILE) at each point where one is made: the file haul's
// source file, its temporary destination file or the device it writes in place, and its
// channel's socket pair, in-process and through the xrw-haul runner; the configuration
// file; the own-address lookup. Each point fails with a clear result and text, leaves no
// descriptor, thread or temporary file behind, and leaves the destination as it was.
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/ScriptedControl.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWAgentConnectionInfo.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace XRW;
using namespace XRWTest;

const std::string kTooMany = "Too many open files";

struct HaulOutcome {
    bool completed;
    int code;
    std::string text;
};

// One File haul through the kit's "local" control, asynchronous, so that the outcome
// record arrives in the handler.
HaulOutcome runFileHaul(const std::string& source, const std::string& destination) {
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
    {
        boost::shared_ptr<XRWHaulControl> control =
            XRWFunctionality<XRWHaulControlFactory>::kit().getFileControlLocal(
                boost::intrusive_ptr<XRWAccessProviderPrototype>(), "local");
        if (!control) {
            return {false, -99, "no File control registered as 'local'"};
        }
        boost::shared_ptr<XRWConnectionInfo> info =
            boost::make_shared<XRWConnectionInfo>("file", "test");
        control->async(handler, "")
            ->start(info,
                    boost::make_shared<XRWParameterRecord>(
                        XRWParameterRecord{{"path", source}, {"verify", "yes"}}),
                    info,
                    boost::make_shared<XRWParameterRecord>(
                        XRWParameterRecord{{"path", destination}, {"verify", "yes"}}));
    }
    return {handler->completed(), handler->last().m_code, handler->last().m_text};
}

std::string filled(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
    }
    return text;
}

enum class Destination { NewFile, ExistingFile, Device };

struct SweepCase {
    const char* name;
    Destination destination;
    // The outcome of the haul with 0, 1, 2, ... free descriptors: "" for success, or the
    // error text with SRC, DST and DIR standing for the paths.
    std::vector<std::string> outcomes;
};

// The haul holds at most five descriptors at once: the source file, the destination's
// directory, the destination (a temporary file, or the device it writes in place) and the
// channel's socket pair; each is made in that order, so each free descriptor more gets the
// haul one point further. An existing file is first opened for writing, to check that the
// caller may write it, and closed before its temporary is made.
const std::string kSourceOpen = "cannot open 'SRC': " + kTooMany;
const std::string kDirectory = "cannot open the directory of 'DST': " + kTooMany;
const std::string kTemporary = "cannot create a temporary file in 'DIR' for 'DST': " + kTooMany;
const std::string kWriteCheck = "cannot open 'DST' for writing: " + kTooMany;
const std::string kDeviceOpen = "cannot open 'DST': " + kTooMany;
const std::string kChannel = "cannot make the data channel: Can't create a pipe pair: " + kTooMany;

const SweepCase kSweepCases[] = {
    {"new destination file",
     Destination::NewFile,
     {kSourceOpen, kDirectory, kTemporary, kChannel, kChannel, "", ""}},
    {"existing destination file",
     Destination::ExistingFile,
     {kSourceOpen, kDirectory, kWriteCheck, kChannel, kChannel, "", ""}},
    {"device written in place",
     Destination::Device,
     {kSourceOpen, kDirectory, kDeviceOpen, kChannel, kChannel, "", ""}},
};

TEST(DescriptorExhaustion, FileHaulFailsAtEachDescriptorItMakesAndLeavesNothingBehind) {
    LogCapture log;
    ScratchDirectory dir;
    const std::string source = dir.file("src");
    const std::string content = patternBytes(3u << 20);
    writeFile(source, content);
    {
        // Every path once with descriptors to spare, so that nothing the process makes
        // lazily (a sanitizer's first look at a type, the digest library's set-up) needs a
        // descriptor while the limit is low.
        Watchdog watchdog("warm-up haul", std::chrono::seconds(60));
        HaulOutcome warmUp = runFileHaul(source, dir.file("warm-up"));
        ASSERT_EQ(0, warmUp.code) << warmUp.text;
        ASSERT_EQ(0, ::unlink(dir.file("warm-up").c_str()));
    }
    for (const SweepCase& c : kSweepCases) {
        for (std::size_t free = 0; free < c.outcomes.size(); ++free) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(free) + " free descriptors");
            const std::string destination =
                c.destination == Destination::Device ? "/dev/null" : dir.file("dst");
            if (c.destination == Destination::ExistingFile) {
                writeFile(destination, "old", 0600);
            }
            const std::set<std::string> entriesBefore = dir.entries();
            const int fds = openFdCount();
            const int threads = threadCount();
            HaulOutcome outcome;
            {
                Watchdog watchdog(c.name, std::chrono::seconds(60));
                DescriptorLimit limit(static_cast<int>(free));
                ASSERT_TRUE(limit.ok());
                outcome = runFileHaul(source, destination);
            }
            EXPECT_TRUE(outcome.completed);
            const std::string& expected = c.outcomes[free];
            if (expected.empty()) {
                EXPECT_EQ(0, outcome.code) << outcome.text;
            } else {
                // An endpoint's own open carries its errno; the channel is the run's (-1).
                EXPECT_EQ(expected == kChannel ? -1 : EMFILE, outcome.code);
                EXPECT_EQ(filled(filled(filled(expected, "SRC", source), "DST", destination), "DIR",
                                 dir.path()),
                          outcome.text);
            }
            EXPECT_EQ(fds, openFdCount());
            EXPECT_EQ(threads, settledThreadCount(threads));
            switch (c.destination) {
            case Destination::NewFile:
                if (expected.empty()) {
                    EXPECT_TRUE(readFile(destination) == content);
                    ASSERT_EQ(0, ::unlink(destination.c_str()));
                }
                EXPECT_EQ(entriesBefore, dir.entries()) << "a temporary file was left behind";
                break;
            case Destination::ExistingFile:
                EXPECT_TRUE(readFile(destination) == (expected.empty() ? content : "old"));
                EXPECT_EQ(entriesBefore, dir.entries()) << "a temporary file was left behind";
                break;
            case Destination::Device:
                EXPECT_EQ(entriesBefore, dir.entries());
                break;
            }
        }
    }
}

// A call of the runtime that makes a descriptor of its own, run once with descriptors to
// spare (it must succeed) and once with none free.
struct RuntimeCase {
    const char* name;
    std::function<void()> prepare;
    std::function<int()> call;
    int failure;             // the result with no descriptor free
    std::string failureText; // the error text then
    std::function<void()> checkUnchanged;
};

TEST(DescriptorExhaustion, RuntimeCallsThatOpenDescriptorsFailCleanlyWithNoneFree) {
    ScratchDirectory dir;
    const std::string configPath = dir.file("agent.conf");
    writeFile(configPath, "/system/default_data_transfer/protocol = tcp\n");
    const char* const eidText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    XRWEID eid;
    ASSERT_EQ(0, eid.fromString(eidText));
    boost::shared_ptr<XRWConnectionInfo> info;
    auto agentInfo = [&] {
        info = boost::make_shared<XRWConnectionInfo>(XRWAgentConnectionInfo::protocolAgent, eidText,
                                                     7);
    };
    const XRWAgentAccessAddressFunction savedOwnAddress = getConfigAgentAccessAddress;
    getConfigAgentAccessAddress = &defaultAgentAccessAddress;

    const RuntimeCase cases[] = {
        {"configuration file",
         [] {
             XRWConfigurationStore::clear();
             XRWConfigurationStore::setValue("kept", "yes");
         },
         [&] { return XRWConfigurationStore::loadFile(configPath); }, -1,
         "Can't read configuration file " + configPath + ": " + kTooMany,
         [] {
             std::shared_ptr<const XRWConfigurationStore> store = XRWConfigurationStore::current();
             ASSERT_TRUE(store);
             EXPECT_EQ((std::map<std::string, std::string>{{"kept", "yes"}}), store->m_settings);
         }},
        {"own address of a mapping to the local host",
         [&] {
             XRWConfigurationStore::clear();
             XRWConfigurationStore::setMapping(eid, XRWConnectionInfo("tcp", "local", 4000));
             agentInfo();
         },
         [&] {
             XRWEID parsed;
             return ScriptedControl::checkConnectionParams(info, parsed);
         },
         402, "Can't determine own address",
         [&] {
             EXPECT_EQ(XRWAgentConnectionInfo::protocolAgent, info->m_protocol);
             EXPECT_EQ(eidText, info->m_address);
             EXPECT_EQ(7, info->m_port);
         }},
    };
    LogCapture log;
    for (const RuntimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        if (c.call() != 0) {
            getConfigAgentAccessAddress = savedOwnAddress;
            XRWConfigurationStore::clear();
            GTEST_SKIP() << c.name << " fails on this host even with descriptors to spare: "
                         << getErrorMessage();
        }
        c.prepare();
        const int fds = openFdCount();
        int result;
        {
            Watchdog watchdog(c.name, std::chrono::seconds(60));
            DescriptorLimit limit(0);
            ASSERT_TRUE(limit.ok());
            result = c.call();
        }
        EXPECT_EQ(c.failure, result);
        EXPECT_EQ(c.failureText, getErrorMessage());
        EXPECT_EQ(fds, openFdCount());
        c.checkUnchanged();
    }
    getConfigAgentAccessAddress = savedOwnAddress;
    XRWConfigurationStore::clear();
}

#if defined(XRW_HAUL_BINARY)

// Runs the runner with its soft descriptor limit at `limit` (the shell lowers it and then
// becomes the runner, which so starts with only its three standard streams).
ProcessResult runRunnerWithLimit(int limit, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "ulimit -S -n " + std::to_string(limit) + " && exec \"$@\"",
                                     "sh", XRW_HAUL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv);
}

// The points a runner's copy can reach, in the order it reaches them.
enum class Stage {
    Configuration,
    SourceOpen,
    Directory,
    WriteCheck,
    Temporary,
    Channel,
    Copied,
    Other
};

std::ostream& operator<<(std::ostream& out, Stage stage) {
    const char* const names[] = {"configuration", "source open",    "destination directory",
                                 "write check",   "temporary file", "channel",
                                 "copied",        "other"};
    return out << names[static_cast<int>(stage)];
}

Stage stageOf(const ProcessResult& result, const std::string& source, const std::string& dst,
              const std::string& dir) {
    if (result.exitCode == 0) {
        return Stage::Copied;
    }
    auto says = [&](const std::string& text) { return result.err.find(text) != std::string::npos; };
    if (result.exitCode == 2 && says("xrw-haul: cannot load the configuration: ") &&
        says(kTooMany)) {
        return Stage::Configuration;
    }
    const std::string failed = "xrw-haul: copy failed: ";
    if (result.exitCode == 1) {
        if (says(failed + filled(kSourceOpen, "SRC", source))) {
            return Stage::SourceOpen;
        }
        if (says(failed + filled(kDirectory, "DST", dst))) {
            return Stage::Directory;
        }
        if (says(failed + filled(kWriteCheck, "DST", dst))) {
            return Stage::WriteCheck;
        }
        if (says(failed + filled(filled(kTemporary, "DIR", dir), "DST", dst))) {
            return Stage::Temporary;
        }
        if (says(failed + filled(filled(kChannel, "SRC", source), "DST", dst))) {
            return Stage::Channel;
        }
    }
    return Stage::Other;
}

// The runner as a whole process: with each descriptor limit from the lowest at which it
// starts at all, it either copies or exits 1 (2 for its configuration) with the reason,
// reaching each point in order, and never leaves a temporary file or a changed destination.
TEST(DescriptorExhaustion, RunnerReportsEachExhaustedPointAndLeavesTheDestinationAsItWas) {
#if defined(XRW_SANITIZE_UNDEFINED)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs a descriptor of its own the "
                    "first time it meets a type, and in a fresh runner process with none free it "
                    "reports a false error instead; the in-process sweep covers these points";
#endif
    ScratchDirectory dir;
    const std::string source = dir.file("src");
    const std::string destination = dir.file("dst");
    const std::string config = dir.file("agent.conf");
    const std::string content = patternBytes(3u << 20, 7);
    writeFile(source, content);
    writeFile(config, "/system/default_data_transfer/protocol = tcp\n");
    const std::string old = "the destination's old content\n";
    const std::vector<std::string> copy = {"--config", config, "copy",     "--verify",
                                           "--quiet",  source, destination};

    Watchdog watchdog("runner sweep", std::chrono::seconds(100));
    // Below this the dynamic loader cannot even map the runner's libraries.
    int lowest = 3;
    while (lowest < 64 && runRunnerWithLimit(lowest, {"--version"}).exitCode != 0) {
        ++lowest;
    }
    ASSERT_LT(lowest, 64) << "the runner does not start with any low limit";

    std::vector<Stage> stages;
    for (int limit = lowest; stages.empty() || stages.back() != Stage::Copied; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        ASSERT_LT(limit, lowest + 16) << "the runner never copied";
        writeFile(destination, old, 0640);
        const std::set<std::string> entriesBefore = dir.entries();
        ProcessResult result = runRunnerWithLimit(limit, copy);
        const Stage stage = stageOf(result, source, destination, dir.path());
        EXPECT_NE(Stage::Other, stage)
            << "exit " << result.exitCode << ", signal " << result.signal << ": " << result.err;
        if (!stages.empty()) {
            EXPECT_LE(stages.back(), stage) << "more descriptors got the runner less far";
        }
        stages.push_back(stage);
        EXPECT_EQ(entriesBefore, dir.entries()) << "a temporary file was left behind";
        EXPECT_TRUE(readFile(destination) == (stage == Stage::Copied ? content : old));
        if (stage == Stage::Other) {
            break;
        }
    }
    // The points that a process with its three standard streams open can reach one by one
    // (the configuration file and the source are each opened while another descriptor is
    // free, so they do not fail on their own here). The destination exists: the check that
    // it may be written takes the number its temporary takes next, so the temporary never
    // fails on its own either.
    EXPECT_NE(stages.end(), std::find(stages.begin(), stages.end(), Stage::WriteCheck));
    EXPECT_NE(stages.end(), std::find(stages.begin(), stages.end(), Stage::Channel));
}

#endif

} // namespace
