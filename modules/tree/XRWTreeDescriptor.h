// SPDX-License-Identifier: Apache-2.0
// Owning wrapper of one file descriptor, used by the tree walkers for directory and file
// descriptors.
#pragma once

#include <unistd.h>
#include <utility>

namespace XRW {

// Owns its descriptor from construction (a negative value is "none") and closes it exactly
// once, in the destructor or in reset(); close is never retried. Movable, not copyable.
class XRWTreeDescriptor {
public:
    XRWTreeDescriptor() = default;
    explicit XRWTreeDescriptor(int descriptor)
        : m_descriptor(descriptor) {}
    ~XRWTreeDescriptor() { reset(); }
    XRWTreeDescriptor(XRWTreeDescriptor&& other) noexcept
        : m_descriptor(other.release()) {}
    XRWTreeDescriptor& operator=(XRWTreeDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    XRWTreeDescriptor(const XRWTreeDescriptor&) = delete;
    XRWTreeDescriptor& operator=(const XRWTreeDescriptor&) = delete;

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }
    // Gives up ownership and returns the descriptor.
    int release() { return std::exchange(m_descriptor, -1); }
    // Closes the descriptor held, if any, and holds `descriptor` instead.
    void reset(int descriptor = -1) {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
        m_descriptor = descriptor;
    }

private:
    int m_descriptor = -1;
};

} // namespace XRW
