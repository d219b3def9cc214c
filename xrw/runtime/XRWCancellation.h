// SPDX-License-Identifier: Apache-2.0
// A cancellation token: one flag that any thread may raise, with a reason, a text, an
// optional deadline and the callbacks that wake whatever is blocked.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace XRW {

// Made with new and held through intrusive_ptr; every member may be called from any thread.
//
// A token starts not cancelled. The first cancel() wins: it records the reason and the
// text, makes wakeDescriptor() readable, cancels every child and runs each registered waker
// exactly once, on the cancelling thread and outside the token's lock (so a waker may call
// the token). Later calls change nothing and return false. A cancelled token stays
// cancelled.
//
// Texts: "cancelled" for Reason::Cancelled when no text is given, "timed out after N s" for
// a deadline set with expireAfter; Reason::Failed (a run that cancels itself because one of
// its sides failed) carries the failing side's reason.
//
// Codes: code() is 0 while not cancelled, m_timedOutCode for Reason::TimedOut and
// m_cancelledCode otherwise.
//
// A deadline (expireAfter) is kept by one internal timer thread per armed token; disarm()
// and the destructor stop and join it, so a token leaves no thread behind. A waker must not
// drop the last reference to its own token.
class XRW_RUNTIME_API XRWCancellation : public virtual XRWRefCounter {
public:
    enum class Reason { None, Cancelled, TimedOut, Failed };

    // Enumerators rather than static members, so that using them makes no object a module
    // would have to share (which would keep it from being unloaded).
    enum : int { m_cancelledCode = 499, m_timedOutCode = 408 };

    XRWCancellation();

    // Cancels with `reason` (Reason::None is taken as Reason::Cancelled) and `text` (empty:
    // the reason's default text). True for the call that cancelled the token.
    bool cancel(Reason reason = Reason::Cancelled, std::string text = std::string());

    bool isCancelled() const;
    Reason reason() const;
    // Empty while not cancelled.
    std::string text() const;
    int code() const;

    // Cancels with Reason::TimedOut and "timed out after N s" once `delay` has passed,
    // unless cancelled or disarmed before. A second call replaces the first deadline. A delay
    // of 0 or less cancels at once.
    void expireAfter(std::chrono::milliseconds delay);
    // Removes the deadline, if any, and joins its timer thread. Called from the timer
    // thread itself (a waker of a deadline), it only removes the deadline.
    void disarm();

    // Registers `waker` to run once when the token is cancelled and returns its id (never
    // 0). When the token is already cancelled the waker runs at once, on the calling thread,
    // and 0 is returned.
    std::uint64_t onCancel(std::function<void()> waker);
    // Unregisters a waker. When this returns, the waker is not running (unless the caller is
    // the waker itself) and never will. Unknown ids and 0 are ignored.
    void removeWaker(std::uint64_t id);

    // A descriptor that becomes readable (POLLIN) once the token is cancelled, to poll
    // beside a descriptor of one's own; the token owns it (never close or read it). Made on
    // the first call; -1 when it cannot be made, and always -1 on Windows.
    int wakeDescriptor() const;

    // A new token that is cancelled, with this one's reason and text, when this one is (at
    // once if this one already is); cancelling the child leaves this one alone. The child
    // keeps this token alive.
    boost::intrusive_ptr<XRWCancellation> makeChild() const;

protected:
    ~XRWCancellation() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace XRW
