// SPDX-License-Identifier: Apache-2.0
// Test helper: one stream source against one stream sink over a real local channel, as a
// streaming haul runs them, without a haul control.
#pragma once

#include "xrw/runtime/XRWCancellation.h"
#include "xrw/stream/XRWStreamSink.h"
#include "xrw/stream/XRWStreamSource.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace XRWTest {

struct StreamPairOutcome {
    int sendCode = -1;
    std::string sendError; // the source thread's error text when sendCode != 0
    int receiveCode = -1;
    std::string receiveError;
    int completeCode = -1; // -1 and empty when complete() was not called
    std::string completeError;
    std::uint64_t channelBytes = 0; // every byte the sink read from the channel
    bool ok() const { return sendCode == 0 && receiveCode == 0 && completeCode == 0; }
    // "send: ...; receive: ...; complete: ..." for failure messages.
    std::string describe() const;
};

// Makes a local channel (createChannel), runs source.send() on a thread of its own with an
// XRWBufferedChannelEnd over the source end (flushed and ended after a 0 result, as the haul
// does), and sink.receive() on the calling thread with a counting wrapper over the sink end;
// then complete() when both returned 0 and the run was not cancelled. When one side fails, or
// `cancellation` is cancelled, the channel is shut down so the other side returns at once.
// Both contexts share `cancellation` (a new token when empty); `onSinkProgress` receives the
// sink's reports, `onSourceProgress` the source's (on its thread).
StreamPairOutcome
runStreamPair(XRW::XRWStreamSource& source, XRW::XRWStreamSink& sink,
              boost::intrusive_ptr<XRW::XRWCancellation> cancellation =
                  boost::intrusive_ptr<XRW::XRWCancellation>(),
              std::function<void(std::uint64_t, std::uint64_t)> onSinkProgress = nullptr,
              std::function<void(std::uint64_t, std::uint64_t)> onSourceProgress = nullptr);

} // namespace XRWTest
