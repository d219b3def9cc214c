// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamHaulControl.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndLocalPrototype.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"
#include "xrw/stream/XRWStreamContext.h"
#include "xrw/stream/XRWStreamPhaseHandler.h"
#include "xrw/stream/XRWStreamResultHandler.h"
#include "xrw/stream/XRWStreamResultSource.h"
#include "xrw/stream/XRWStreamSink.h"
#include "xrw/stream/XRWStreamSource.h"
#include "xrw/stream/internal/XRWStreamSourceEndpoint.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

namespace XRW {

namespace {

// One end of the run's channel as the sides see it: every transfer goes to the real end, and
// a failed one is remembered (the side "saw the channel break"). The control wakes blocked
// transfers by shutting the socket down; the descriptor itself is closed only by close(),
// after the data thread was joined, so no thread ever uses a closed (or reused) descriptor.
// The descriptor is offered for transfers in the kernel only when the end is a plain local
// channel end (its bytes go through its socket unchanged), not one that encrypts or frames.
class WatchedEnd final : public XRWChannelEndPrototype, public XRWStreamDescriptorEnd {
public:
    explicit WatchedEnd(boost::intrusive_ptr<XRWChannelEndPrototype> end)
        : m_end(std::move(end))
        , m_kernelDescriptor(plainDescriptor(m_end)) {}

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override {
        return watch(m_end->blockedRead(data, size, transferred));
    }
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override {
        return watch(m_end->blockedWrite(data, size, transferred));
    }
    // A side may not close the end: it is shut down instead, which has the same effect on
    // the peer.
    int closeHandle() override {
        shutdown(SHUT_RDWR);
        return 0;
    }
    int recvMessage(XRWMessage*& message) override { return watch(m_end->recvMessage(message)); }
    int sendMessage(XRWMessage* message) override { return watch(m_end->sendMessage(message)); }
    void* getReadHandle() override { return m_end->getReadHandle(); }
    void* getWriteHandle() override { return m_end->getWriteHandle(); }

    bool failed() const { return m_failed.load(); }

    int descriptor() override { return m_kernelDescriptor; }
    void transferFailed() override { m_failed.store(true); }

    // Any thread: shuts the socket down in direction `how` while the end is open.
    void shutdown(int how) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open) {
            const int descriptor = handleDescriptor();
            if (descriptor >= 0) {
                ::shutdown(descriptor, how);
            }
        }
    }

    // Whether bytes wait unread at this end (only meaningful for a socket).
    bool hasUnreadBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int descriptor = handleDescriptor();
        if (!m_open || descriptor < 0) {
            return false;
        }
        char byte;
        return retryOnInterrupt(
                   [&] { return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT); }) > 0;
    }

    // Once no other thread uses the end: closes it for good.
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open) {
            m_open = false;
            m_end->closeHandle();
        }
    }

private:
    ~WatchedEnd() override = default;

    int handleDescriptor() const {
        return static_cast<int>(reinterpret_cast<std::intptr_t>(m_end->getReadHandle()));
    }

    // The socket or pipe of a plain local channel end whose one handle reads and writes;
    // -1 for every other end.
    static int plainDescriptor(const boost::intrusive_ptr<XRWChannelEndPrototype>& end) {
        const XRWChannelEndPrototype* const plain = end.get();
        if (!plain || typeid(*plain) != typeid(XRWChannelEndLocalPrototype) ||
            end->getReadHandle() != end->getWriteHandle()) {
            return -1;
        }
        const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(end->getReadHandle()));
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0 ||
            !(S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode))) {
            return -1;
        }
        return fd;
    }

    int watch(int code) {
        if (code != 0) {
            m_failed.store(true);
        }
        return code;
    }

    boost::intrusive_ptr<XRWChannelEndPrototype> m_end;
    std::mutex m_mutex;
    bool m_open = true;
    std::atomic<bool> m_failed{false};
    const int m_kernelDescriptor;
};

// The run's progress and phase reports: throttled for both sides together, delivered to the
// handler one at a time.
class Reporter {
public:
    Reporter(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler, bool enabled)
        : m_resultHandlerOwner(handler)
        , m_resultHandler(dynamic_cast<XRWStreamResultHandler*>(handler.get()))
        , m_handler(enabled ? std::move(handler)
                            : boost::intrusive_ptr<XRWRequestHandlerPrototype>())
        , m_phaseHandler(dynamic_cast<XRWStreamPhaseHandler*>(m_handler.get())) {}

    // The sides' results to the handler that takes them (progress(false) or not): the
    // sink's, then the source's for keys the sink did not give. Never throws: it runs while
    // the run ends, exceptions included.
    void results(const XRWHaulSerializerPrototype* serializer,
                 const XRWHaulDeserializerPrototype* deserializer) noexcept {
        if (m_resultHandler == nullptr) {
            return;
        }
        try {
            XRWHaulResults results;
            if (auto* sink = dynamic_cast<const XRWStreamResultSource*>(deserializer)) {
                sink->results(results);
            }
            if (auto* source = dynamic_cast<const XRWStreamResultSource*>(serializer)) {
                XRWHaulResults sourceResults;
                source->results(sourceResults);
                results.fillFrom(sourceResults);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_resultHandler->onResults(results);
        } catch (...) {
            Log.put(2, "[XRWStreamHaulControl::process] the results could not be handed over");
        }
    }

    void progress(std::uint64_t done, std::uint64_t total) {
        if (!m_handler) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_delivered && now - m_lastDelivery < std::chrono::milliseconds(
                                                      XRWStreamHaulControl::m_progressIntervalMs)) {
            m_pending = true;
            m_pendingDone = done;
            m_pendingTotal = total;
            return;
        }
        deliver(done, total, now);
    }

    void phase(const std::string& name) {
        if (m_phaseHandler) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_phaseHandler->onPhase(name);
        }
    }

    // The last report, if the throttle held it back.
    void flush() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending) {
            deliver(m_pendingDone, m_pendingTotal, std::chrono::steady_clock::now());
        }
    }

private:
    void deliver(std::uint64_t done, std::uint64_t total,
                 std::chrono::steady_clock::time_point now) {
        m_pending = false;
        m_delivered = true;
        m_lastDelivery = now;
        m_handler->onProgress(done, total);
    }

    boost::intrusive_ptr<XRWRequestHandlerPrototype> m_resultHandlerOwner;
    XRWStreamResultHandler* m_resultHandler;
    boost::intrusive_ptr<XRWRequestHandlerPrototype> m_handler;
    XRWStreamPhaseHandler* m_phaseHandler;
    std::mutex m_mutex;
    bool m_delivered = false;
    std::chrono::steady_clock::time_point m_lastDelivery;
    bool m_pending = false;
    std::uint64_t m_pendingDone = 0;
    std::uint64_t m_pendingTotal = 0;
};

// What one side's transfer left: its code and text, and whether it stopped because the run had
// already been ended (by the other side's failure, a cancel or the deadline) and so did not
// fail on its own. The source's is written on the data
// thread and read after the join.
struct SideOutcome {
    int code = 0;
    std::string text;
    bool afterOther = false;
    std::exception_ptr exception;
    std::atomic<bool> done{false};
};

bool endedByRequest(const XRWCancellation& run) {
    XRWCancellation::Reason reason = run.reason();
    return reason == XRWCancellation::Reason::Cancelled ||
           reason == XRWCancellation::Reason::TimedOut;
}

int failWith(int code, const std::string& text) {
    setErrorMessage("%s", text.c_str());
    return code;
}

// The run's two sides and the context each works with.
struct RunSides {
    XRWStreamSource& source;
    XRWStreamSink& sink;
    XRWStreamContext sourceContext;
    XRWStreamContext sinkContext;
};

// Whether a side that failed with `code` stopped because the run had been ended (it saw the
// cancel through its context, or returned the token's own code) rather than on its own.
bool stoppedByTheRun(const XRWStreamContext& context, int code, const XRWCancellation& run) {
    return context.sawCancel() || (run.isCancelled() && code == run.code());
}

// Opens the source, then the sink, with the run's token armed; 0, or the first failure's code
// with its text (the cancel or the deadline when one ended the run meanwhile).
int openSides(const XRWCancellation& run, RunSides& sides) {
    int code = sides.source.open(sides.sourceContext);
    if (code == 0) {
        code = sides.sink.open(sides.sinkContext);
    }
    if (code != 0 && endedByRequest(run)) {
        return failWith(run.code(), run.text());
    }
    return code;
}

// The data thread: the source's send, the flush and the end of the stream; a failure ends the
// run for the sink too.
void sendSide(SideOutcome& sent, XRWStreamSource& source, XRWStreamContext& context,
              const boost::intrusive_ptr<WatchedEnd>& end, XRWCancellation& run) {
    try {
        XRWBufferedChannelEnd out(end);
        sent.code = source.send(out, context);
        if (sent.code != 0) {
            sent.afterOther = stoppedByTheRun(context, sent.code, run);
            sent.text = getErrorMessage();
        } else if (out.flush() != 0) {
            sent.code = -1;
            sent.text = "cannot send the end of the stream: the data channel failed";
        }
    } catch (...) {
        sent.exception = std::current_exception();
    }
    // Done before the sink can see end of stream, so a sink that returns at once on it is
    // never taken for one that stopped early; the descriptor stays open until the join.
    sent.done.store(true);
    end->shutdown(SHUT_WR);
    if (sent.code != 0 || sent.exception) {
        run.cancel(XRWCancellation::Reason::Failed,
                   sent.exception ? "the source failed with an exception" : sent.text);
    }
}

// The outcome of a transfer the request did not end: the side that failed on its own is
// named; a side that only saw the channel break, or failed after the other side had already
// ended the run, did not fail (see the class comment).
int blame(const SideOutcome& sent, bool sourceSawBreak, const SideOutcome& received,
          bool sinkSawBreak) {
    const bool sinkOwn = received.code != 0 && !sinkSawBreak && !received.afterOther;
    const bool sourceOwn = sent.code != 0 && !sourceSawBreak && !sent.afterOther;
    if (sinkOwn && sourceOwn) {
        return failWith(received.code, received.text + "; the source also failed: " + sent.text);
    }
    if (sinkOwn) {
        return failWith(received.code, received.text);
    }
    if (sourceOwn) {
        return failWith(sent.code, sent.text);
    }
    if (received.code != 0) {
        return failWith(received.code, received.text);
    }
    if (sent.code != 0) {
        return failWith(-1, "the sink stopped reading before the end of the stream: " + sent.text);
    }
    return 0;
}

// Ends the run on every path, exceptions included: wakes and joins the data thread, then
// lets go of the token and closes the channel's ends.
class RunCleanup {
public:
    RunCleanup(XRWCancellation& run, std::uint64_t waker, WatchedEnd& sourceEnd,
               WatchedEnd& sinkEnd)
        : m_run(run)
        , m_waker(waker)
        , m_sourceEnd(sourceEnd)
        , m_sinkEnd(sinkEnd) {}
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;

    ~RunCleanup() {
        if (m_thread.joinable()) {
            // Left by an exception on the calling thread: end the run so the source returns.
            m_run.cancel(XRWCancellation::Reason::Failed, "the sink failed with an exception");
            join();
        }
        m_run.removeWaker(m_waker);
        m_run.disarm();
        m_sourceEnd.close();
        m_sinkEnd.close();
    }

    std::thread& thread() { return m_thread; }

    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    XRWCancellation& m_run;
    std::uint64_t m_waker;
    WatchedEnd& m_sourceEnd;
    WatchedEnd& m_sinkEnd;
    std::thread m_thread;
};

// Sends on the data thread and receives on this one until both sides ended, with the
// channel's ends woken when the run ends; fills both outcomes. 0, or -1 when the data thread
// could not start. An exception from send() is rethrown here after the join.
int moveData(XRWCancellation& run, RunSides& sides,
             const boost::intrusive_ptr<WatchedEnd>& sourceEnd,
             const boost::intrusive_ptr<WatchedEnd>& sinkEnd, SideOutcome& sent,
             SideOutcome& received) {
    const std::uint64_t waker = run.onCancel([sourceEnd, sinkEnd]() {
        sourceEnd->shutdown(SHUT_RDWR);
        sinkEnd->shutdown(SHUT_RDWR);
    });
    RunCleanup cleanup(run, waker, *sourceEnd, *sinkEnd);
    const boost::intrusive_ptr<XRWCancellation> token(&run);
    try {
        cleanup.thread() = std::thread([&sent, &sides, sourceEnd, token]() {
            sendSide(sent, sides.source, sides.sourceContext, sourceEnd, *token);
        });
    } catch (const std::system_error& error) {
        return failWith(-1, std::string("cannot start the data thread: ") + error.what());
    }
    received.code = sides.sink.receive(*sinkEnd, sides.sinkContext);
    received.afterOther =
        received.code != 0 && stoppedByTheRun(sides.sinkContext, received.code, run);
    // A sink whose data has an end of its own may stop before the stream's end.
    const bool sinkDone = received.code == 0 && sides.sinkContext.restNotWanted();
    if (received.code != 0) {
        received.text = getErrorMessage();
        run.cancel(XRWCancellation::Reason::Failed, received.text);
    } else if (!sent.done.load()) {
        run.cancel(XRWCancellation::Reason::Failed,
                   sinkDone ? "the sink has read all it needs"
                            : "the sink stopped reading before the end of the stream");
    }
    // A source still writing into a sink that has stopped fails at once.
    sinkEnd->shutdown(SHUT_RDWR);
    cleanup.join();
    if (sent.exception) {
        std::rethrow_exception(sent.exception);
    }
    if (sinkDone) {
        sent.code = 0;
    } else if (received.code == 0 && sent.code == 0 && sinkEnd->hasUnreadBytes()) {
        received.code = -1;
        received.text = "the sink stopped reading before the end of the stream";
    }
    return 0;
}

// The data transfer over `channel` and its outcome: the cause named, then complete().
int transfer(const boost::intrusive_ptr<XRWCancellation>& run, RunSides& sides,
             boost::intrusive_ptr<XRWChannelPrototype>& channel, Reporter& reporter) {
    const boost::intrusive_ptr<WatchedEnd> sourceEnd(new WatchedEnd(channel->getSrc()));
    const boost::intrusive_ptr<WatchedEnd> sinkEnd(new WatchedEnd(channel->getDst()));
    channel.reset();
    sides.sinkContext.setExpectedSize(sides.source.expectedSize());
    sides.sourceContext.setExpectedSize(sides.sinkContext.expectedSize());
    sides.sourceContext.setDescriptorEnd(sourceEnd.get());
    sides.sinkContext.setDescriptorEnd(sinkEnd.get());
    Log.put(4, "[XRWStreamHaulControl::process] Starting the data transfer");
    SideOutcome sent;
    SideOutcome received;
    int code = moveData(*run, sides, sourceEnd, sinkEnd, sent, received);
    if (code != 0) {
        return code;
    }
    reporter.flush();
    if (endedByRequest(*run)) {
        return failWith(run->code(), run->text());
    }
    code = blame(sent, sourceEnd->failed(), received, sinkEnd->failed());
    if (code != 0) {
        return code;
    }
    code = sides.sink.complete(sides.sinkContext);
    if (code != 0) {
        std::string text = getErrorMessage();
        if (endedByRequest(*run)) {
            return failWith(run->code(), run->text());
        }
        return failWith(code, text);
    }
    Log.put(4, "[XRWStreamHaulControl::process] The data transfer completed");
    return 0;
}

} // namespace

XRWStreamHaulControl::XRWStreamHaulControl(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWHaulControl(provider)
    , m_progressEnabled(true) {}

XRWStreamHaulControl::XRWStreamHaulControl(const XRWStreamHaulControl& other)
    : XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWHaulControl(other)
    , m_progressEnabled(other.m_progressEnabled) {}

XRWStreamHaulControl& XRWStreamHaulControl::operator=(const XRWStreamHaulControl& other) {
    XRWHaulControl::operator=(other);
    m_progressEnabled = other.m_progressEnabled;
    return *this;
}

XRWStreamHaulControl::~XRWStreamHaulControl() = default;

XRWHaulControl* XRWStreamHaulControl::getThis() {
    return this;
}

XRWHaulControl* XRWStreamHaulControl::progress(bool flag) {
    m_progressEnabled = flag;
    return XRWHaulControl::progress(flag);
}

const boost::intrusive_ptr<XRWCancellation>& XRWStreamHaulControl::beginRun() {
    if (m_run) {
        m_run->disarm();
    }
    m_run = getCancellation()->makeChild();
    const int timeout = getContext()->m_timeout;
    if (timeout > 0) {
        m_run->expireAfter(std::chrono::seconds(timeout));
    }
    return m_run;
}

int XRWStreamHaulControl::process() {
    // The run's token lives for this run only, however process() ends.
    struct EndRun {
        boost::intrusive_ptr<XRWCancellation>& token;
        ~EndRun() {
            if (token) {
                token->disarm();
                token.reset();
            }
        }
    } endRun{m_run};
    XRWStreamSource* source = dynamic_cast<XRWStreamSource*>(m_serializer.get());
    XRWStreamSink* sink = dynamic_cast<XRWStreamSink*>(m_deserializer.get());
    if (!source || !sink) {
        setErrorMessage("the streaming haul's %s is not a stream %s",
                        source ? "deserializer" : "serializer", source ? "sink" : "source");
        return -1;
    }
    if (!m_serializerConnector || !m_deserializerConnector) {
        setErrorMessage("the streaming haul's endpoints gave no connector");
        return -1;
    }
    const boost::intrusive_ptr<XRWCancellation> run = m_run ? m_run : beginRun();
    if (run->isCancelled()) {
        return failWith(run->code(), run->text());
    }
    Reporter reporter(getContext()->m_handler, m_progressEnabled);
    auto progress = [&reporter](std::uint64_t done, std::uint64_t total) {
        reporter.progress(done, total);
    };
    auto phase = [&reporter](const std::string& name) { reporter.phase(name); };
    RunSides sides{*source, *sink, XRWStreamContext(run, progress, phase),
                   XRWStreamContext(run, progress, phase)};
    if (auto* local = dynamic_cast<XRWStreamSourceEndpoint*>(m_serializer.get())) {
        sides.sinkContext.setLocalSource(&local->source());
    }
    // Results go to the handler on every path once the sides began to open.
    struct DeliverResults {
        Reporter& reporter;
        XRWHaulSerializerPrototype* serializer;
        XRWHaulDeserializerPrototype* deserializer;
        ~DeliverResults() { reporter.results(serializer, deserializer); }
    } deliverResults{reporter, m_serializer.get(), m_deserializer.get()};
    const int code = openSides(*run, sides);
    if (code != 0) {
        return code;
    }
    boost::intrusive_ptr<XRWChannelPrototype> channel =
        m_serializerConnector->connect(m_deserializerConnector);
    if (!channel) {
        std::string reason = getErrorMessage();
        return failWith(-1, "cannot make the data channel: " + reason);
    }
    return transfer(run, sides, channel, reporter);
}

} // namespace XRW
