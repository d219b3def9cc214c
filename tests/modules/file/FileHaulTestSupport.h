// SPDX-License-Identifier: Apache-2.0
// Helpers of the file-haul tests: the records of its two sides, one haul run with its
// outcome and results recorded, a FIFO read by a thread of its own, and a haul cancelled at
// its first progress report.
#pragma once

#include "tests/support/HaulProcess.h"
#include "tests/support/ResultsRecordingHandler.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/stream/XRWHaulResults.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace XRWTest {

// A file-haul side's record: "path", and each key given with "yes" or "no" ("verify",
// "in-place", "kernel-copy", ...).
XRW::XRWParameterRecord fileRecord(const std::string& path,
                                   std::initializer_list<std::pair<const char*, bool>> flags = {});

// One file haul of the "local" control, run asynchronously so that its outcome and its
// results arrive in the handler.
struct FileHaul {
    FileHaul();

    // Starts the haul from `source` to `destination`; the outcome is in the handler once it
    // returns.
    void run(const XRW::XRWParameterRecord& source, const XRW::XRWParameterRecord& destination);
    // The same with records of any kind, or none.
    void runWith(boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> source,
                 boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> destination);

    // The last run's results (empty when none came); one of them, "" when absent.
    XRW::XRWHaulResults results() const { return handler->lastResults(); }
    std::string result(const std::string& key) const;

    boost::shared_ptr<XRW::XRWHaulControl> control;
    boost::intrusive_ptr<ResultsRecordingHandler> handler{new ResultsRecordingHandler()};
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
// was before and nothing left beside it. `source` and `destination` are the records of each
// run; `bound` gets the bytes done at that report and the bytes the haul's results give
// (UINT64_MAX when they give none), to check how far the path may go on once cancelled.
void expectCancelledAtFirstProgress(
    const ScratchDirectory& dir, const XRW::XRWParameterRecord& source,
    const XRW::XRWParameterRecord& destination,
    const std::function<void(std::uint64_t cancelledAt, std::uint64_t bytes)>& bound);

} // namespace XRWTest
