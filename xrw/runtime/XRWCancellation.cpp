// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWCancellation.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace XRW {

namespace {

// Implements a one-way cancel flag whose first setter wakes what waits on it. A direct call, the
// deadline's timer thread and a parent's waker all end in cancel(), which records the reason under
// the state's mutex and then runs the wakers with the mutex released. One condition variable
// serves both the timer's wait and removeWaker's wait, so each waiter rechecks its own condition.
// The destructor first unhooks the token from its parent, then stops the timer, then closes the
// descriptor.
const char* defaultText(XRWCancellation::Reason reason) {
    switch (reason) {
    case XRWCancellation::Reason::TimedOut:
        return "timed out";
    case XRWCancellation::Reason::Failed:
        return "failed";
    default:
        return "cancelled";
    }
}

// "timed out after 5 s", "timed out after 0.25 s".
std::string timedOutText(std::chrono::milliseconds delay) {
    long long ms = delay.count();
    char text[64];
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "timed out after %lld s", ms / 1000);
    } else {
        // Three significant digits: 1500 ms gives "1.5 s" and 12345 ms gives "12.3 s".
        std::snprintf(text, sizeof text, "timed out after %.3g s",
                      static_cast<double>(ms) / 1000.0);
    }
    return text;
}

} // namespace

struct XRWCancellation::State {
    mutable std::mutex mutex;
    std::condition_variable changed; // a waker finished, or the deadline changed
    Reason reason = Reason::None;
    std::string text;
    // Starts at 1 because onCancel returns 0 for a waker that ran at once.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;
    // The waker running now (0: none) and its thread, so removeWaker can wait for it.
    std::uint64_t runningId = 0;
    std::thread::id runningThread;
    mutable int eventDescriptor = -1;

    // The deadline's timer thread; `deadlineGeneration` tells a timer that it was replaced.
    std::thread timer;
    std::uint64_t deadlineGeneration = 0;
    bool deadlineArmed = false;

    // The parent this token is a child of, and the id of its waker there.
    boost::intrusive_ptr<const XRWCancellation> parent;
    std::uint64_t parentWaker = 0;

    // Call with the mutex held, since it reads eventDescriptor. Does nothing until wakeDescriptor
    // has made one.
    void signalDescriptor() const {
#if !defined(_WIN32)
        if (eventDescriptor >= 0) {
            std::uint64_t one = 1;
            retryOnInterrupt([&] { return ::write(eventDescriptor, &one, sizeof one); });
        }
#endif
    }
};

XRWCancellation::XRWCancellation()
    : m_state(new State()) {}

XRWCancellation::~XRWCancellation() {
    if (m_state->parent) {
        // After this the parent no longer calls into this token.
        const_cast<XRWCancellation*>(m_state->parent.get())->removeWaker(m_state->parentWaker);
    }
    disarm();
    if (m_state->timer.joinable()) {
        // Only when the last reference went on the timer thread itself.
        m_state->timer.detach();
    }
#if !defined(_WIN32)
    if (m_state->eventDescriptor >= 0) {
        ::close(m_state->eventDescriptor);
    }
#endif
}

bool XRWCancellation::cancel(Reason reason, std::string text) {
    if (reason == Reason::None) {
        reason = Reason::Cancelled;
    }
    if (text.empty()) {
        text = defaultText(reason);
    }
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // A losing call returns here without waiting, so the winner's wakers may still be running.
    if (m_state->reason != Reason::None) {
        return false;
    }
    m_state->reason = reason;
    m_state->text = std::move(text);
    m_state->signalDescriptor();
    // A deadline has nothing left to do; its thread sees this and ends.
    m_state->deadlineArmed = false;
    m_state->changed.notify_all();
    // Wakers run in the order they were registered, as the map is sorted by id. Each is taken out
    // before the lock is released, so it can't run twice. None can be added meanwhile: the reason
    // is already set, so onCancel runs new ones itself.
    while (!m_state->wakers.empty()) {
        auto first = m_state->wakers.begin();
        std::uint64_t id = first->first;
        std::function<void()> waker = std::move(first->second);
        m_state->wakers.erase(first);
        m_state->runningId = id;
        m_state->runningThread = std::this_thread::get_id();
        lock.unlock();
        waker();
        lock.lock();
        // Lets a removeWaker that waits for this id on another thread return.
        m_state->runningId = 0;
        m_state->runningThread = std::thread::id();
        m_state->changed.notify_all();
    }
    return true;
}

bool XRWCancellation::isCancelled() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->reason != Reason::None;
}

XRWCancellation::Reason XRWCancellation::reason() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->reason;
}

std::string XRWCancellation::text() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->text;
}

int XRWCancellation::code() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    switch (m_state->reason) {
    case Reason::None:
        return 0;
    case Reason::TimedOut:
        return m_timedOutCode;
    default:
        return m_cancelledCode;
    }
}

void XRWCancellation::expireAfter(std::chrono::milliseconds delay) {
    // The old timer is joined before the member is assigned again; assigning to a std::thread that
    // is still joinable ends the process.
    disarm();
    if (delay.count() <= 0) {
        cancel(Reason::TimedOut,
               timedOutText(delay.count() < 0 ? std::chrono::milliseconds(0) : delay));
        return;
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->reason != Reason::None) {
        return;
    }
    const std::uint64_t generation = ++m_state->deadlineGeneration;
    m_state->deadlineArmed = true;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    // The timer refers to the token without holding it, so dropping the last reference of
    // an armed token ends it at once: the destructor disarms and joins the timer.
    m_state->timer = std::thread([this, generation, deadline, delay]() {
        State* state = m_state.get();
        std::unique_lock<std::mutex> timerLock(state->mutex);
        while (state->deadlineArmed && state->deadlineGeneration == generation) {
            if (state->changed.wait_until(timerLock, deadline) == std::cv_status::timeout) {
                // A disarm may have come in before the wait got the lock back: with generation 3
                // captured and 4 now stored, the timer ends without cancelling.
                if (state->deadlineArmed && state->deadlineGeneration == generation) {
                    // cancel() locks the same mutex, which is not recursive.
                    timerLock.unlock();
                    cancel(Reason::TimedOut, timedOutText(delay));
                }
                return;
            }
        }
    });
}

void XRWCancellation::disarm() {
    std::thread timer;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->deadlineArmed = false;
        ++m_state->deadlineGeneration;
        m_state->changed.notify_all();
        // The thread is moved out under the lock but joined after it, because the timer needs the
        // mutex to see the change and end. A thread can't join itself, so on the timer thread the
        // handle stays for the destructor or a later disarm.
        if (m_state->timer.joinable() && m_state->timer.get_id() != std::this_thread::get_id()) {
            timer = std::move(m_state->timer);
        }
    }
    if (timer.joinable()) {
        timer.join();
    }
}

std::uint64_t XRWCancellation::onCancel(std::function<void()> waker) {
    {
        // The test and the insertion share one lock, so a cancel on another thread either finds
        // the waker in the map or is seen here; it can't be missed.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->reason == Reason::None) {
            std::uint64_t id = m_state->nextId++;
            m_state->wakers.emplace(id, std::move(waker));
            return id;
        }
    }
    waker();
    return 0;
}

void XRWCancellation::removeWaker(std::uint64_t id) {
    if (id == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->wakers.erase(id);
    // A waker that removes itself would wait for its own end, so the running thread is let
    // through.
    while (m_state->runningId == id && m_state->runningThread != std::this_thread::get_id()) {
        m_state->changed.wait(lock);
    }
}

int XRWCancellation::wakeDescriptor() const {
#if defined(_WIN32)
    return -1;
#else
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->eventDescriptor < 0) {
        m_state->eventDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // A cancel that came before the descriptor existed had nothing to signal, so the
        // descriptor is made readable now.
        if (m_state->reason != Reason::None) {
            m_state->signalDescriptor();
        }
    }
    return m_state->eventDescriptor;
#endif
}

boost::intrusive_ptr<XRWCancellation> XRWCancellation::makeChild() const {
    boost::intrusive_ptr<XRWCancellation> child(new XRWCancellation());
    XRWCancellation* raw = child.get();
    child->m_state->parent.reset(this);
    // The waker holds no reference: the child's destructor removes it first.
    std::uint64_t id = const_cast<XRWCancellation*>(this)->onCancel(
        [raw, this]() { raw->cancel(reason(), text()); });
    // This is 0 if the parent was already cancelled and the child was cancelled on the spot;
    // removeWaker ignores 0 in the destructor.
    child->m_state->parentWaker = id;
    return child;
}

} // namespace XRW
