// SPDX-License-Identifier: Apache-2.0
// A module written as domain code: one registration call, checked parameters, opens that the
// cancel and the deadline reach, codes carried, the right side blamed, results handed back.
#include "tests/support/ResultsRecordingHandler.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWParameterSpec.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"
#include "xrw/stream/XRWStreamResultHandler.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace XRW;
using Clock = std::chrono::steady_clock;

// Runs one scripted File haul per call through a real factory and control, then checks start()'s
// code, the thread's error text and what the handler recorded. Each test fills the shared Script,
// calls run(), and reads the Script's counts afterwards; the creators registered by the fixture
// give every new source and sink a reference to that same Script. Parameters pass the schema
// first, then the sides open, move data and close, and the tests pin down which failure of that
// path the caller gets to see.
constexpr XRWModuleDescriptor descriptor = {
    XRW_MODULE_ABI,    XRW_VERSION_MAJOR,  XRW_VERSION_MINOR,
    XRW_VERSION_PATCH, XRW_VERSION_STRING, "kit-test",
    "1.0.0",           "Apache-2.0",       "a module of the kit's tests"};

// What the test's source and sink do, set per case; counts of what ran.
struct Script {
    // An empty function selects the default: open succeeds, the source writes four bytes, the sink
    // reads to end of stream. A test therefore scripts only the step it is about.
    std::function<XRWStatus(const XRWParameters&, XRWStreamContext&)> openSource;
    std::function<XRWStatus(const XRWParameters&, XRWStreamContext&)> openSink;
    std::function<XRWStatus(XRWBufferedChannelEnd&, XRWStreamContext&)> send;
    std::function<XRWStatus(XRWChannelEndPrototype&, XRWStreamContext&)> receive;
    // Atomic, so the endpoints may count on threads other than the one that runs the test.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::string sawCount; // the "count" the source's open saw
};

class ScriptedSource : public XRWHaulSource {
public:
    explicit ScriptedSource(Script& script)
        : m_script(script) {}
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override {
        // Counted before the scripted function runs, so an open that fails is counted too.
        ++m_script.opens;
        // Goes through integer(), so the text shows the value after parsing and defaults: a record
        // without "count" leaves "4" here.
        m_script.sawCount = std::to_string(parameters.integer("count"));
        return m_script.openSource ? m_script.openSource(parameters, context) : XRWStatus();
    }
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        if (m_script.send) {
            return m_script.send(out, context);
        }
        // Four bytes go out, without the terminating zero; the sink's count of 4 in the results
        // test comes from here.
        char bytes[] = "rows";
        return out.write(bytes, 4) == 0 ? XRWStatus() : XRWStatus::failure(-1, "channel");
    }
    void results(XRWHaulResults& results) const override {
        results.set("digest", "from-the-source");
        // Differs on purpose from the 4 bytes the sink counts, so a test can tell whose "bytes"
        // reached the handler.
        results.set("bytes", "1");
    }
    // The tests expect this once for each side made, even when its open failed or was never
    // reached, so it must not depend on a successful open.
    void close() override { ++m_script.closes; }

private:
    Script& m_script;
};

class ScriptedSink : public XRWHaulSink {
public:
    explicit ScriptedSink(Script& script)
        : m_script(script) {}
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override {
        ++m_script.opens;
        return m_script.openSink ? m_script.openSink(parameters, context) : XRWStatus();
    }
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override {
        if (m_script.receive) {
            return m_script.receive(in, context);
        }
        char block[64];
        unsigned long got = 0;
        // A successful read of 0 bytes is the end of the stream; adding that last 0 changes
        // nothing.
        do {
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                return XRWStatus::failure(-1, "test sink: the channel failed");
            }
            m_bytes += got;
        } while (got != 0);
        return XRWStatus();
    }
    // m_bytes grows only in the default loop above, so a sink with a scripted receive reports 0.
    void results(XRWHaulResults& results) const override { results.setCount("bytes", m_bytes); }
    void close() override { ++m_script.closes; }

private:
    Script& m_script;
    std::uint64_t m_bytes = 0;
};

XRWParameterSchema sourceSchema() {
    // With these rules a record {path: a} is accepted and gets count 4, while count 99 is refused
    // for lying outside 1 to 16.
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "what to read").require())
        .add(XRWParameterSpec::integer("count", "how many").between(1, 16).byDefault("4"));
    return schema;
}

using ResultsHandler = XRWTest::ResultsRecordingHandler;

// The test module, registered into a factory of its own, with one File haul "rows".
class StreamModuleTest : public ::testing::Test {
protected:
    StreamModuleTest()
        : registration(descriptor, factory, [this](XRWStreamModuleRegistration& module) {
            // The sink's schema is empty, which is why run() can default its record to an empty
            // one. The creators capture the fixture and make a fresh endpoint on each call, all
            // tied to the one script.
            registered = module.addStreamHaul(
                XRWHaulKind::File, "rows", "copies rows", sourceSchema(), XRWParameterSchema(),
                [this] { return std::make_unique<ScriptedSource>(script); },
                [this] { return std::make_unique<ScriptedSink>(script); },
                XRWHaulCapabilities::stream().counting("rows"));
        }) {}

    // Runs the haul with these records; the outcome as start()'s result and the handler's.
    int run(XRWParameterRecord source, XRWParameterRecord sink = XRWParameterRecord(),
            int timeoutSeconds = 0, const std::function<void(XRWHaulControl&)>& during = nullptr) {
        boost::shared_ptr<XRWHaulControl> control = factory.getFileControlLocal(nullptr, "rows");
        EXPECT_TRUE(bool(control));
        if (!control) {
            // ASSERT_TRUE works only in functions returning void, so the failure is recorded above
            // and a code that no case expects is returned.
            return 99;
        }
        // Zero leaves the control without a deadline from this test.
        if (timeoutSeconds > 0) {
            control->timeout(timeoutSeconds, false);
        }
        // start() gives back the outcome of the haul and so occupies this thread; whatever must
        // act on the running haul needs a thread of its own, begun beforehand.
        std::thread helper;
        if (during) {
            helper = std::thread([&] { during(*control); });
        }
        const int code =
            control->sync(handler, "")
                ->start(nullptr, boost::make_shared<XRWParameterRecord>(std::move(source)), nullptr,
                        boost::make_shared<XRWParameterRecord>(std::move(sink)));
        // The helper uses locals of this function by reference, and destroying a joinable
        // std::thread terminates the program, so it has to be joined before the return.
        if (helper.joinable()) {
            helper.join();
        }
        return code;
    }

    // The outcome's text: the calling thread's error text after start().
    std::string text() const { return getErrorMessage(); }

    // The order of these members matters: script, factory and registered are initialised before
    // registration, whose function writes to registered and uses the factory. Destruction runs the
    // other way, so the registration goes while the factory and the script still exist.
    Script script;
    XRWHaulControlFactory factory;
    bool registered = false;
    XRWStreamModuleRegistration registration;
    boost::intrusive_ptr<ResultsHandler> handler{new ResultsHandler};
};

TEST_F(StreamModuleTest, OneCallRegistersTheControlAndBothEndpointsInTheirKindOnly) {
    ASSERT_TRUE(registered);
    // Walks every kind with the three roles: File must show exactly one name in each role, every
    // other kind none. The factory's own creators and the process-wide catalog are checked
    // separately, since an entry could be in one and not in the other.
    for (const XRWHaulKind kind : allHaulKinds()) {
        for (const XRWHaulRole role :
             {XRWHaulRole::Control, XRWHaulRole::Serializer, XRWHaulRole::Deserializer}) {
            SCOPED_TRACE(std::string(toString(kind)) + " " + toString(role));
            const std::vector<std::string> names =
                XRWHaulRegistries::localCreatorNames(factory, kind, role);
            EXPECT_EQ(names.size(), kind == XRWHaulKind::File ? 1u : 0u);
            const auto entry = XRWModuleCatalog::instance().find(kind, role, "rows");
            EXPECT_EQ(entry.has_value(), kind == XRWHaulKind::File);
        }
    }
    const auto control =
        XRWModuleCatalog::instance().find(XRWHaulKind::File, XRWHaulRole::Control, "rows");
    ASSERT_TRUE(control.has_value());
    EXPECT_TRUE(control->capabilities.deadlines);
    // The unit given to counting() at registration has to come out here unchanged.
    EXPECT_EQ(control->capabilities.progressUnit, "rows");
    const auto source =
        XRWModuleCatalog::instance().find(XRWHaulKind::File, XRWHaulRole::Serializer, "rows");
    ASSERT_TRUE(source.has_value());
    EXPECT_NE(source->schema.find("count"), nullptr);
}

TEST_F(StreamModuleTest, RecordsAreCheckedAgainstTheSchemaBeforeAnySideOpens) {
    struct Case {
        const char* name;
        XRWParameterRecord source;
        const char* text; // empty: the haul runs
    };
    // The texts are compared as prefixes, so a case may stop before the part that depends on the
    // value. The key "cuont" is misspelled on purpose: unknown keys are refused, not ignored.
    const Case cases[] = {
        {"missing required key", {}, "source: missing required parameter 'path'"},
        {"unknown key", {{"path", "a"}, {"cuont", "2"}}, "source: unknown parameter 'cuont'"},
        {"value out of range", {{"path", "a"}, {"count", "99"}}, "source: parameter 'count'"},
        {"defaults filled", {{"path", "a"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's script, so counts left by one would spoil the next.
        script.opens = 0;
        script.closes = 0;
        script.sawCount.clear();
        int code = 0;
        // Bad parameters must come back as a code and a text, not as an exception out of start().
        EXPECT_NO_THROW(code = run(c.source));
        if (*c.text == '\0') {
            EXPECT_EQ(code, 0) << text();
            EXPECT_EQ(script.sawCount, "4");
            // One open for the source and one for the sink.
            EXPECT_EQ(script.opens.load(), 2);
        } else {
            EXPECT_NE(code, 0);
            // rfind with position 0 can match only at the start, which makes it a test for a
            // prefix.
            EXPECT_EQ(text().rfind(c.text, 0), 0u) << text();
            EXPECT_EQ(script.opens.load(), 0);
        }
        // Every side that was made is closed once, whatever happened.
        EXPECT_EQ(script.closes.load(), 2);
    }
}

TEST_F(StreamModuleTest, AnOpenFailureReachesTheCallerWithItsOwnCode) {
    struct Case {
        const char* name;
        bool sinkFails;
        int code;
    };
    const Case cases[] = {{"source EINVAL", false, EINVAL},
                          {"source EIO", false, EIO},
                          {"sink EEXIST", true, EEXIST},
                          {"sink EACCES", true, EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the case by reference, which is enough because both scripted opens are replaced in
        // the next round.
        auto fail = [&c](const XRWParameters&, XRWStreamContext&) {
            return XRWStatus::fromErrno(c.code, "cannot open 'x'");
        };
        // nullptr puts the other side back to its default open, so exactly one side fails. The
        // explicit std::function gives both branches of the conditional a common type.
        script.openSource =
            c.sinkFails ? nullptr
                        : std::function<XRWStatus(const XRWParameters&, XRWStreamContext&)>(fail);
        script.openSink =
            c.sinkFails ? std::function<XRWStatus(const XRWParameters&, XRWStreamContext&)>(fail)
                        : nullptr;
        script.closes = 0;
        EXPECT_EQ(run({{"path", "a"}}), c.code);
        // The text must match whole, so unlike a schema error it gets no "source: " in front.
        EXPECT_EQ(text(), XRWStatus::fromErrno(c.code, "cannot open 'x'").text());
        EXPECT_EQ(script.closes.load(), 2);
    }
}

// An open that blocks the way a FIFO with no reader blocks, waiting on the wake descriptor
// beside it as a module should.
XRWStatus openFifoForWriting(const std::string& path, XRWStreamContext& context) {
    const int wake = context.cancellation()->wakeDescriptor();
    for (;;) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO while it has no
        // reader; without the flag the call would block where the wake descriptor can't reach it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return XRWStatus();
        }
        // Only ENXIO means "no reader yet" and is worth another try; other errors end the open
        // with their own code.
        if (errno != ENXIO) {
            return XRWStatus::fromErrno(errno, "cannot open '" + path + "'");
        }
        // Sleeps at most 20 ms, less when the wake descriptor becomes readable, then tries the
        // open again. The result of poll is not needed because isCancelled() decides.
        struct pollfd ready = {wake, POLLIN, 0};
        ::poll(&ready, 1, 20);
        if (context.isCancelled()) {
            // The context supplies the status, so a passed deadline and a cancel keep their
            // different codes.
            return context.cancellationStatus();
        }
    }
}

TEST_F(StreamModuleTest, TheCancelAndTheDeadlineEndAnOpenThatWaits) {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char directory[] = "/tmp/xrw-kit-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string fifo = std::string(directory) + "/fifo";
    // Nothing opens this FIFO for reading, so the sink's open can end only through the deadline or
    // the cancel.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script.openSink = [&fifo](const XRWParameters&, XRWStreamContext& context) {
        return openFifoForWriting(fifo, context);
    };
    struct Case {
        const char* name;
        int timeout;
        bool cancel;
        int code;
    };
    const Case cases[] = {{"deadline", 1, false, XRWCancellation::m_timedOutCode},
                          {"cancel", 0, true, XRWCancellation::m_cancelledCode}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point begin = Clock::now();
        auto cancelSoon = [](XRWHaulControl& control) {
            // Gives the haul time to reach the waiting open, so the cancel meets it there.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            control.cancel();
        };
        const int code = run({{"path", "a"}}, {}, c.timeout,
                             c.cancel ? std::function<void(XRWHaulControl&)>(cancelSoon) : nullptr);
        EXPECT_EQ(code, c.code) << text();
        // The runs should end after about 1 s and 0.3 s; the limit leaves room for a slow machine
        // but catches an open that was not woken.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 3.0);
    }
    ::unlink(fifo.c_str());
    ::rmdir(directory);
}

TEST_F(StreamModuleTest, ASideStoppedByTheOtherSidesFailureIsNotBlamed) {
    // The source waits on a resource of its own until it notices the run ended, as a module
    // should, and never touches the channel.
    script.send = [](XRWBufferedChannelEnd&, XRWStreamContext& context) {
        struct pollfd wake = {context.cancellation()->wakeDescriptor(), POLLIN, 0};
        ::poll(&wake, 1, 5000);
        // The source fails in either case, with -1 when woken and -2 after 5 seconds without a
        // wake. Neither may replace the sink's ENOSPC, which is the cause.
        return context.isCancelled() ? XRWStatus::failure(-1, "test source: stopped")
                                     : XRWStatus::failure(-2, "test source: never woken");
    };
    script.receive = [](XRWChannelEndPrototype&, XRWStreamContext&) {
        return XRWStatus::fromErrno(ENOSPC, "cannot write the destination");
    };
    EXPECT_EQ(run({{"path", "a"}}), ENOSPC);
    EXPECT_EQ(text(), "cannot write the destination: No space left on device");
}

TEST_F(StreamModuleTest, ResultsReachTheHandlerOnSuccessAndOnFailure) {
    EXPECT_EQ(run({{"path", "a"}}), 0) << text();
    // Stops the test if it fails, because the next lines index the vector.
    ASSERT_EQ(handler->haulResults.size(), 1u);
    // The sink's count wins; the source adds what the sink did not give.
    EXPECT_EQ(handler->haulResults[0].count("bytes"), 4u);
    ASSERT_NE(handler->haulResults[0].get("digest"), nullptr);
    EXPECT_EQ(*handler->haulResults[0].get("digest"), "from-the-source");

    // Returns without reading, so the sink has counted nothing when it fails.
    script.receive = [](XRWChannelEndPrototype&, XRWStreamContext&) {
        return XRWStatus::failure(EIO, "test sink: broken");
    };
    EXPECT_EQ(run({{"path", "a"}}), EIO);
    // The same handler served both runs, so the failed one adds a second entry.
    ASSERT_EQ(handler->haulResults.size(), 2u);
    // The sink's 0 still wins over the source's "1".
    EXPECT_EQ(handler->haulResults[1].count("bytes"), 0u);
}

} // namespace
