// SPDX-License-Identifier: Apache-2.0
// Owning wrapper of one operating-system handle (on Linux a file descriptor, on Windows a
// HANDLE).
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWNoncopyable.h"
#if !defined(_WIN32)
#include "xrw/runtime/XRWDescriptor.h"
#endif

#include <cstdint>

namespace XRW {

// Owns its descriptor or HANDLE from construction and closes it exactly once, in the
// destructor (close is never retried: on Linux the descriptor is gone even when close
// reports EINTR). Moving hands the ownership on and leaves the source invalid; release()
// gives it up without closing.
// Shared through boost::shared_ptr<XRWHandle>; not copyable. Safe to destroy from any thread.
class XRW_RUNTIME_API XRWHandle : private noncopyable_::noncopyable {
public:
    // The value of "no handle": getHandle() of a wrapper made from it, and the native value
    // reported for an end that has no handle.
    static void* invalidHandle() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }

#if defined(_WIN32)
    // Takes ownership of `handle`, a Windows HANDLE; null and INVALID_HANDLE_VALUE are held
    // as invalidHandle(). The destructor closes it with CloseHandle.
    explicit XRWHandle(void* handle) noexcept;
#else
    // Takes ownership of `descriptor` (a negative one is held as invalidHandle()).
    explicit XRWHandle(int descriptor) noexcept;
#endif
    XRWHandle(XRWHandle&& other) noexcept;
    // Closes what this wrapper holds, then takes over what `other` holds.
    XRWHandle& operator=(XRWHandle&& other) noexcept;
    ~XRWHandle();

    // Whether a handle is held (getHandle() differs from invalidHandle()).
    bool valid() const noexcept {
        return getHandle() != invalidHandle();
    }

#if defined(_WIN32)
    // The native handle value: the HANDLE.
    void* getHandle() const {
        return m_handle;
    }

    // Gives up ownership without closing: returns the HANDLE (or invalidHandle()).
    void* release() noexcept {
        void* handle = m_handle;
        m_handle = invalidHandle();
        return handle;
    }
#else
    // The native handle value: the descriptor, as a pointer-sized value.
    void* getHandle() const {
        return reinterpret_cast<void*>(static_cast<std::intptr_t>(m_descriptor.get()));
    }

    int descriptor() const {
        return m_descriptor.get();
    }

    // Gives up ownership without closing: returns the descriptor (or -1).
    int release() noexcept {
        return m_descriptor.release();
    }
#endif

private:
#if defined(_WIN32)
    void* m_handle;
#else
    XRWDescriptor m_descriptor;
#endif
};

} // namespace XRW
