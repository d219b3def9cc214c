// SPDX-License-Identifier: Apache-2.0
// Movable owner of one C-library file descriptor (open, socket; on Windows the C runtime's).
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// Owns its descriptor from construction until release() hands it on or the destructor (or
// reset()) closes it, exactly once: close is never retried, because the descriptor is gone
// even when close reports EINTR. Moving transfers ownership and leaves the source invalid.
// Not copyable; one thread at a time.
class XRW_RUNTIME_API XRWDescriptor {
public:
    XRWDescriptor() noexcept = default;
    // Takes ownership of `descriptor`; a negative one is held as "none" (-1).
    explicit XRWDescriptor(int descriptor) noexcept
        : m_descriptor(descriptor < 0 ? -1 : descriptor) {}
    XRWDescriptor(XRWDescriptor&& other) noexcept
        : m_descriptor(other.release()) {}
    XRWDescriptor& operator=(XRWDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    XRWDescriptor(const XRWDescriptor&) = delete;
    XRWDescriptor& operator=(const XRWDescriptor&) = delete;
    ~XRWDescriptor() { reset(); }

    // Whether a descriptor is held.
    bool valid() const noexcept { return m_descriptor >= 0; }
    // The descriptor, or -1; ownership stays here.
    int get() const noexcept { return m_descriptor; }
    // Gives up ownership without closing: returns the descriptor (or -1), holds none after.
    int release() noexcept {
        int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }
    // Closes the held descriptor, if any, and takes ownership of `descriptor`.
    void reset(int descriptor = -1) noexcept;

private:
    int m_descriptor = -1;
};

} // namespace XRW
