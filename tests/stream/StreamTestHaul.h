// SPDX-License-Identifier: Apache-2.0
// Test fixture: a streaming haul whose source and sink run functions the test gives.
#pragma once

#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamHaulControl.h"
#include "xrw/stream/XRWStreamPhaseHandler.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace XRWTest {

using SendFunction = std::function<int(XRW::XRWBufferedChannelEnd&, XRW::XRWStreamContext&)>;
using ReceiveFunction = std::function<int(XRW::XRWChannelEndPrototype&, XRW::XRWStreamContext&)>;
using CompleteFunction = std::function<int(XRW::XRWStreamContext&)>;

// What the endpoints of one haul did: which operations ran, counted.
struct StreamRecord {
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::atomic<int> completes{0};
    std::atomic<int> finishes{0};
    std::atomic<int> live{0}; // endpoints alive now
};

// A streaming control whose source runs `send` and whose sink runs `receive` and `complete`
// (each may be empty: send nothing, read to end of stream, complete with 0).
class StreamTestControl : public XRW::XRWStreamHaulControl {
public:
    SendFunction send;
    ReceiveFunction receive;
    CompleteFunction complete;
    std::uint64_t expectedSize = 0;
    std::shared_ptr<StreamRecord> record = std::make_shared<StreamRecord>();

    // Runs one haul with empty records and returns start()'s result; `text` gets the
    // outcome's text (the calling thread's error text afterwards).
    int run(std::string* text = nullptr);

protected:
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override;
};

// A handler that records every progress report and phase, with the time it came.
class PhaseRecordingHandler : public XRW::XRWRequestSyncHandlerPrototype,
                              public XRW::XRWStreamPhaseHandler {
public:
    struct Report {
        std::uint64_t done;
        std::uint64_t total;
        std::chrono::steady_clock::time_point when;
    };

    void onProgress(std::uint64_t done, std::uint64_t total) override;
    void onPhase(const std::string& phase) override;

    std::vector<Report> reports() const;
    std::vector<std::string> phases() const;
    // Set when two calls overlapped.
    bool overlapped() const { return m_overlapped.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
    std::vector<std::string> m_phases;
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_overlapped{false};
};

// Writes `size` bytes of a known pattern through `out`, in blocks of `block`.
int sendPattern(XRW::XRWBufferedChannelEnd& out, std::uint64_t size, std::size_t block = 65536);
// Writes until a write fails (the channel broke); returns -1 with a text then. Bounded: gives
// up with -2 after `limit` bytes.
int sendUntilBroken(XRW::XRWBufferedChannelEnd& out, std::uint64_t limit = 1ull << 34);
// Reads to end of stream; the byte count goes to *count.
int receiveAll(XRW::XRWChannelEndPrototype& in, std::uint64_t* count = nullptr);
// Waits (bounded by `limit`) until the context's token is cancelled, by polling its wake
// descriptor; true when it was.
bool waitForCancel(XRW::XRWStreamContext& context,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

} // namespace XRWTest
