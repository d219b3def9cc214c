// Owning wrapper of one operating-system handle (on Linux, a file descriptor).
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWNoncopyable.h"

#include <cstdint>

namespace XRW {

// Owns its descriptor from construction and closes it exactly once, in the destructor
// (close is never retried: on Linux the descriptor is gone even when close reports EINTR).
// Shared through shared_ptr<XRWHandle>; not copyable. Safe to destroy from any thread.
class XRW_RUNTIME_API XRWHandle : private noncopyable_::noncopyable {
public:
    // The value of "no handle": getHandle() of a wrapper made from it, and the native value
    // reported for an end that has no handle.
    static void* invalidHandle() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }

    // Takes ownership of `descriptor` (a negative one is held as invalidHandle()).
    explicit XRWHandle(int descriptor) noexcept;
    ~XRWHandle();

    // The native handle value: the descriptor, as a pointer-sized value.
    void* getHandle() const { return reinterpret_cast<void*>(static_cast<std::intptr_t>(m_descriptor)); }

    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

} // namespace XRW
