// SPDX-License-Identifier: Apache-2.0
// Helpers of the file-haul tests: one haul run with its outcome recorded, a FIFO read by a
// thread of its own, and a haul cancelled at its first progress report.
#pragma once

#include "modules/file/XRWFileHaulParams.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/RecordingHandler.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/haul/XRWHaulControl.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace XRWTest {

// One file haul of the "local" control, run asynchronously so that its outcome arrives in
// the handler.
struct FileHaul {
    FileHaul();

    // Starts the haul from `source` to `destination`; the outcome is in the handler once it
    // returns.
    void run(boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> source,
             boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> destination);

    boost::shared_ptr<XRW::XRWHaulControl> control;
    boost::intrusive_ptr<RecordingHandler> handler{new RecordingHandler()};
};

// A FIFO made at `path` and read to its end by a thread of its own, as a destination that is
// not a regular file. Whatever happens, the reader is released and the FIFO removed at the
// latest when the object goes.
class FifoReader {
public:
    explicit FifoReader(std::string path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Whether the FIFO was made (a failure saying why is recorded when not).
    bool made() const { return m_reader.joinable(); }
    const std::string& path() const { return m_path; }
    // Once the writer is done: releases a reader still waiting for one (it then reads
    // nothing), waits for it, removes the FIFO and gives all that was read.
    const std::string& finish();

private:
    std::string m_path;
    std::string m_received;
    std::thread m_reader;
};

// Hauls `dir`/src into `dir`/dst, first as a new file and then over one holding "old",
// cancelling each haul at its first progress report: it must end cancelled with "dst" as it
// was before and nothing left beside it. `source` and `destination` make fresh records for
// each run; `bound` gets the bytes done at that report and the destination's record after,
// to check how far the path may go on once cancelled.
void expectCancelledAtFirstProgress(
    const ScratchDirectory& dir,
    const std::function<boost::shared_ptr<XRW::XRWFileHaulParams>()>& source,
    const std::function<boost::shared_ptr<XRW::XRWFileHaulParams>()>& destination,
    const std::function<void(std::uint64_t cancelledAt, const XRW::XRWFileHaulParams& record)>&
        bound);

} // namespace XRWTest
