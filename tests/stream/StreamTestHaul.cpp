// SPDX-License-Identifier: Apache-2.0
#include "tests/stream/StreamTestHaul.h"

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <cerrno>
#include <poll.h>
#include <vector>

namespace XRWTest {

namespace {

// Runs streaming hauls whose endpoints do what a test's functions tell them, and records what
// happened. StreamTestControl::run starts the haul, while its create methods give copies of the
// control's functions and its shared record to a TestSource and a TestSink. Both endpoints count
// an operation first and then pass it on, or use a default when the function is empty.
// PhaseRecordingHandler collects progress and phase reports under a mutex. The free functions are
// building blocks for the test functions: they move data through a channel end or wait for
// cancellation.
class TestSource : public XRW::XRWStreamSerializerLocal {
public:
    TestSource(SendFunction send, std::uint64_t expected, std::shared_ptr<StreamRecord> record)
        : m_send(std::move(send))
        , m_expected(expected)
        , m_record(std::move(record)) {
        // The parameter `record` has been moved from and is null here, so the count must go
        // through the member.
        ++m_record->live;
    }
    int send(XRW::XRWBufferedChannelEnd& out, XRW::XRWStreamContext& context) override {
        // Counted before the call, so a send that fails still shows in the record.
        ++m_record->sends;
        return m_send ? m_send(out, context) : 0;
    }
    std::uint64_t expectedSize() const override { return m_expected; }

protected:
    ~TestSource() override { --m_record->live; }
    int onFinish() override {
        ++m_record->finishes;
        return 0;
    }

private:
    SendFunction m_send;
    std::uint64_t m_expected;
    std::shared_ptr<StreamRecord> m_record;
};

// Mirrors TestSource on the receiving side and shares its record, so `finishes` and `live` add up
// both endpoints: `live` is 2 while one of each exists and returns to 0 once both are destroyed.
class TestSink : public XRW::XRWStreamDeserializerLocal {
public:
    TestSink(ReceiveFunction receive, CompleteFunction complete,
             std::shared_ptr<StreamRecord> record)
        : m_receive(std::move(receive))
        , m_complete(std::move(complete))
        , m_record(std::move(record)) {
        ++m_record->live;
    }
    int receive(XRW::XRWChannelEndPrototype& in, XRW::XRWStreamContext& context) override {
        ++m_record->receives;
        return m_receive ? m_receive(in, context) : receiveAll(in);
    }
    int complete(XRW::XRWStreamContext& context) override {
        ++m_record->completes;
        return m_complete ? m_complete(context) : 0;
    }

protected:
    ~TestSink() override { --m_record->live; }
    int onFinish() override {
        ++m_record->finishes;
        return 0;
    }

private:
    ReceiveFunction m_receive;
    CompleteFunction m_complete;
    std::shared_ptr<StreamRecord> m_record;
};

} // namespace

int StreamTestControl::run(std::string* text) {
    boost::shared_ptr<XRW::XRWConnectionInfo> info(new XRW::XRWConnectionInfo());
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> params(
        new XRW::XRWHaulSerializerBaseParams());
    // Both sides of the haul get the same connection and parameter objects.
    int code = start(info, params, info, params);
    if (text != nullptr) {
        *text = XRW::getErrorMessage();
    }
    return code;
}

// The endpoint takes copies of the functions, so changing `send` on the control later does not
// reach a source already made. The record is shared instead, which lets the destructor count down
// even if the control is gone.
boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> StreamTestControl::createSerializer() {
    return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
        new TestSource(send, expectedSize, record));
}

boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> StreamTestControl::createDeserializer() {
    return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
        new TestSink(receive, complete, record));
}

void PhaseRecordingHandler::onProgress(std::uint64_t done, std::uint64_t total) {
    // The counter is raised before the mutex is taken; inside the lock a second caller could never
    // be seen. With one call still running, fetch_add returns 1 and the overlap is noted. onPhase
    // uses the same counter, so a phase overlapping a progress report counts too.
    if (m_inside.fetch_add(1) != 0) {
        m_overlapped.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The time is read under the lock, so the reports are stored in time order.
        m_reports.push_back(Report{done, total, std::chrono::steady_clock::now()});
    }
    m_inside.fetch_sub(1);
}

void PhaseRecordingHandler::onPhase(const std::string& phase) {
    if (m_inside.fetch_add(1) != 0) {
        m_overlapped.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phases.push_back(phase);
    }
    m_inside.fetch_sub(1);
}

std::vector<PhaseRecordingHandler::Report> PhaseRecordingHandler::reports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::vector<std::string> PhaseRecordingHandler::phases() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phases;
}

// `block` must be above 0 when `size` is, because each pass advances by at most one block.
int sendPattern(XRW::XRWBufferedChannelEnd& out, std::uint64_t size, std::size_t block) {
    std::vector<char> data(block);
    std::uint64_t sent = 0;
    while (sent < size) {
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - sent));
        for (std::size_t i = 0; i < now; ++i) {
            // The value depends on the offset in the whole stream, not in the block. As 251 does
            // not divide 65536, neighbouring blocks differ: the second one starts with 65536 % 251
            // = 25, so a lost or swapped block changes the data.
            data[i] = static_cast<char>((sent + i) % 251);
        }
        if (out.write(data.data(), now) != 0) {
            XRW::setErrorMessage("test source: the data channel failed");
            return -1;
        }
        sent += now;
    }
    return 0;
}

int sendUntilBroken(XRW::XRWBufferedChannelEnd& out, std::uint64_t limit) {
    std::vector<char> data(65536, 'x');
    // Whole blocks are sent, so the total can pass `limit`: with 100000, two blocks or 131072
    // bytes go out before giving up.
    for (std::uint64_t sent = 0; sent < limit; sent += data.size()) {
        // The flush pushes each block out of the buffer, so a broken channel shows up in this pass
        // rather than some blocks later.
        if (out.write(data.data(), data.size()) != 0 || out.flush() != 0) {
            XRW::setErrorMessage("test source: the data channel failed");
            return -1;
        }
    }
    XRW::setErrorMessage("test source: the channel never broke");
    return -2;
}

int receiveAll(XRW::XRWChannelEndPrototype& in, std::uint64_t* count) {
    std::vector<char> data(65536);
    std::uint64_t total = 0;
    for (;;) {
        unsigned long got = 0;
        if (in.blockedRead(data.data(), data.size(), &got) != 0) {
            XRW::setErrorMessage("test sink: the data channel failed");
            return -1;
        }
        // A successful read of 0 bytes is the end of the stream. `*count` is written only after
        // that, so a failed read leaves it unchanged.
        if (got == 0) {
            break;
        }
        total += got;
    }
    if (count != nullptr) {
        *count = total;
    }
    return 0;
}

bool waitForCancel(XRW::XRWStreamContext& context, std::chrono::milliseconds limit) {
    struct pollfd wake = {context.cancellation()->wakeDescriptor(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!context.isCancelled()) {
        // The remaining time is worked out anew on each pass, so interrupted polls don't extend
        // the wait. The cast drops fractions: with less than 1 ms left the count is 0 and the wait
        // ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        int ready = ::poll(&wake, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace XRWTest
