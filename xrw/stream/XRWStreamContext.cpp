// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamContext.h"

#include <utility>

namespace XRW {

// An empty handle is replaced by a fresh token, so the methods below dereference m_cancellation
// without a check.
XRWStreamContext::XRWStreamContext(boost::intrusive_ptr<XRWCancellation> cancellation,
                                   ProgressReport progress, PhaseReport phase,
                                   std::uint64_t expectedSize)
    : m_cancellation(cancellation ? std::move(cancellation)
                                  : boost::intrusive_ptr<XRWCancellation>(new XRWCancellation()))
    , m_progress(std::move(progress))
    , m_phase(std::move(phase))
    , m_expectedSize(expectedSize) {}

XRWStreamContext::~XRWStreamContext() = default;

XRWStreamDescriptorEnd::~XRWStreamDescriptorEnd() = default;

bool XRWStreamContext::isCancelled() const {
    const bool cancelled = m_cancellation->isCancelled();
    // The flag is only ever set, never cleared. stoppedByTheRun() reads it to tell a side that
    // stopped for the cancel from one that failed by itself.
    if (cancelled) {
        m_sawCancel.store(true);
    }
    return cancelled;
}

XRWStatus XRWStreamContext::cancellationStatus() const {
    // Asks through isCancelled() and not the token directly, so this path also records that the
    // side saw the cancel.
    return isCancelled() ? XRWStatus::failure(m_cancellation->code(), m_cancellation->text())
                         : XRWStatus();
}

void XRWStreamContext::reportProgress(std::uint64_t done, std::uint64_t total) {
    // Calling an empty std::function would throw, so a report without a receiver is dropped.
    if (m_progress) {
        m_progress(done, total);
    }
}

void XRWStreamContext::setPhase(const std::string& phase) {
    if (m_phase) {
        m_phase(phase);
    }
}

} // namespace XRW
