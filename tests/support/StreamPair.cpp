// SPDX-License-Identifier: Apache-2.0
#include "tests/support/StreamPair.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndLocalPrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace XRWTest {

namespace {

// Passes everything to the end it wraps and counts the bytes read through it.
class CountingEnd : public XRW::XRWChannelEndPrototype {
public:
    explicit CountingEnd(boost::intrusive_ptr<XRW::XRWChannelEndPrototype> inner)
        : m_inner(std::move(inner)) {}
    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override {
        int code = m_inner->blockedRead(data, size, transferred);
        if (code == 0) {
            m_bytes += *transferred;
        }
        return code;
    }
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override {
        return m_inner->blockedWrite(data, size, transferred);
    }
    int closeHandle() override { return m_inner->closeHandle(); }
    int recvMessage(XRW::XRWMessage*& message) override { return m_inner->recvMessage(message); }
    int sendMessage(XRW::XRWMessage* message) override { return m_inner->sendMessage(message); }
    void* getReadHandle() override { return m_inner->getReadHandle(); }
    void* getWriteHandle() override { return m_inner->getWriteHandle(); }
    std::uint64_t bytes() const { return m_bytes; }

protected:
    ~CountingEnd() override = default;

private:
    boost::intrusive_ptr<XRW::XRWChannelEndPrototype> m_inner;
    std::atomic<std::uint64_t> m_bytes{0};
};

int descriptorOf(XRW::XRWChannelEndPrototype& end) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(end.getReadHandle()));
}

} // namespace

std::string StreamPairOutcome::describe() const {
    return "send " + std::to_string(sendCode) + ": " + sendError + "; receive " +
           std::to_string(receiveCode) + ": " + receiveError + "; complete " +
           std::to_string(completeCode) + ": " + completeError;
}

StreamPairOutcome
runStreamPair(XRW::XRWStreamSource& source, XRW::XRWStreamSink& sink,
              boost::intrusive_ptr<XRW::XRWCancellation> cancellation,
              std::function<void(std::uint64_t, std::uint64_t)> onSinkProgress,
              std::function<void(std::uint64_t, std::uint64_t)> onSourceProgress) {
    if (!cancellation) {
        cancellation.reset(new XRW::XRWCancellation());
    }
    boost::intrusive_ptr<XRW::XRWChannelEndLocalPrototype> sourceEnd(
        new XRW::XRWChannelEndLocalPrototype());
    boost::intrusive_ptr<XRW::XRWChannelEndLocalPrototype> sinkEnd(
        new XRW::XRWChannelEndLocalPrototype());
    if (XRW::XRWChannelEndLocalPrototype::createChannel(sourceEnd, sinkEnd) != 0) {
        throw std::runtime_error("cannot make a local channel");
    }
    const int sourceFd = descriptorOf(*sourceEnd);
    const int sinkFd = descriptorOf(*sinkEnd);
    // Shutting the sockets down (never closing them while a transfer may run) wakes both sides.
    auto breakChannel = [sourceFd, sinkFd] {
        ::shutdown(sourceFd, SHUT_RDWR);
        ::shutdown(sinkFd, SHUT_RDWR);
    };
    const std::uint64_t waker = cancellation->onCancel(breakChannel);
    boost::intrusive_ptr<CountingEnd> counted(new CountingEnd(sinkEnd));
    const std::uint64_t expected = source.expectedSize();

    StreamPairOutcome outcome;
    std::thread sender([&] {
        XRW::XRWStreamContext context(cancellation, onSourceProgress);
        XRW::XRWBufferedChannelEnd out(sourceEnd);
        outcome.sendCode = source.send(out, context);
        if (outcome.sendCode == 0) {
            if (out.flush() != 0) {
                outcome.sendCode = -1;
                outcome.sendError = "flushing the channel failed";
            }
            ::shutdown(sourceFd, SHUT_WR);
        } else {
            outcome.sendError = XRW::getErrorMessage();
            breakChannel();
        }
    });
    {
        XRW::XRWStreamContext context(cancellation, onSinkProgress, nullptr, expected);
        outcome.receiveCode = sink.receive(*counted, context);
        if (outcome.receiveCode != 0) {
            outcome.receiveError = XRW::getErrorMessage();
            breakChannel();
        }
        sender.join();
        outcome.channelBytes = counted->bytes();
        if (outcome.receiveCode == 0 && outcome.sendCode == 0 && !cancellation->isCancelled()) {
            outcome.completeCode = sink.complete(context);
            if (outcome.completeCode != 0) {
                outcome.completeError = XRW::getErrorMessage();
            }
        }
    }
    cancellation->removeWaker(waker);
    return outcome;
}

} // namespace XRWTest
