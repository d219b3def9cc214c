// SPDX-License-Identifier: Apache-2.0
// What a streaming haul gives each of its sides while data moves: cancellation, progress
// and phase reports.
#pragma once

#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWNoncopyable.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/stream/XRWStreamDescriptorEnd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace XRW {

class XRWHaulSource;

// XRWStreamHaulControl makes one context per side for each run and passes it to send,
// receive and complete; it lives until that call returns. The source's context is used on
// the library's data thread, the sink's on the thread that runs the haul; each by that one
// thread.
//
// isCancelled() and cancellation() show the run's token: cancelled when the request is
// cancelled, when its deadline passes, or when the other side failed (then the reason is
// XRWCancellation::Reason::Failed). A side that blocks on a resource of its own (a pipe, a
// socket, a device) polls cancellation()->wakeDescriptor() beside it; transfers on the
// haul's channel ends are woken by the control.
//
// reportProgress(done, total) reports how far the side is (total 0: unknown). The haul's
// contexts pass at most one report per XRWStreamHaulControl::m_progressIntervalMs to the
// control's handler, and the last report of the run when the run ends; none at all when the
// control's progress(false) was set. setPhase(name) passes a phase name ("sending",
// "syncing", "verifying") to a handler that is also an XRWStreamPhaseHandler. Both may be
// called at any rate; they never block on the other side.
class XRW_KIT_API XRWStreamContext : private noncopyable_::noncopyable {
public:
    using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using PhaseReport = std::function<void(const std::string& phase)>;

    // A context over `cancellation` (a new token when empty) that forwards every report,
    // unthrottled, to the functions given (empty: dropped); `expectedSize` is what
    // expectedSize() returns. For running a side outside a haul, in tests for instance.
    explicit XRWStreamContext(boost::intrusive_ptr<XRWCancellation> cancellation =
                                  boost::intrusive_ptr<XRWCancellation>(),
                              ProgressReport progress = ProgressReport(),
                              PhaseReport phase = PhaseReport(), std::uint64_t expectedSize = 0);
    ~XRWStreamContext();

    bool isCancelled() const;
    // The token's code and text as a failure (success while the run goes on): what a step
    // that stopped for the cancel or the deadline returns.
    XRWStatus cancellationStatus() const;
    // Whether isCancelled() or cancellationStatus() told this side the run was ended: a side
    // that fails after that stopped because of it, and is not blamed for the run's failure.
    bool sawCancel() const { return m_sawCancel.load(); }
    // Never null.
    const boost::intrusive_ptr<XRWCancellation>& cancellation() const { return m_cancellation; }

    void reportProgress(std::uint64_t done, std::uint64_t total);
    void setPhase(const std::string& phase);

    // The source's expectedSize() for this run (0: unknown); the sink may use it as the
    // total of its progress reports.
    std::uint64_t expectedSize() const { return m_expectedSize; }
    void setExpectedSize(std::uint64_t size) { m_expectedSize = size; }

    // The descriptor behind the channel end this side transfers through, set by the haul
    // for the run (see XRWStreamDescriptorEnd); null outside a haul and until set. The end
    // outlives the context.
    XRWStreamDescriptorEnd* descriptorEnd() const { return m_descriptorEnd; }
    void setDescriptorEnd(XRWStreamDescriptorEnd* end) { m_descriptorEnd = end; }

    // For a sink: the run's source when both run in this process (a sink may take a shortcut
    // with a source of its own module), else null. Set by the haul; the source outlives the
    // context.
    XRWHaulSource* localSource() const { return m_localSource; }
    void setLocalSource(XRWHaulSource* source) { m_localSource = source; }

    // For a sink whose data has an end of its own (an archive's end-of-archive blocks): said
    // before receive() returns 0, when it has read all it needs. The control then stops the
    // source instead of failing the run for the bytes the sink left unread (a source that
    // never ends, a pipe whose writer keeps it open), and the source's failure to send them
    // is not the run's.
    void setRestNotWanted() { m_restNotWanted = true; }
    bool restNotWanted() const { return m_restNotWanted; }

private:
    boost::intrusive_ptr<XRWCancellation> m_cancellation;
    ProgressReport m_progress;
    PhaseReport m_phase;
    std::uint64_t m_expectedSize;
    XRWStreamDescriptorEnd* m_descriptorEnd = nullptr;
    XRWHaulSource* m_localSource = nullptr;
    mutable std::atomic<bool> m_sawCancel{false};
    bool m_restNotWanted = false;
};

} // namespace XRW
