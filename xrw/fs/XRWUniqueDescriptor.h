// SPDX-License-Identifier: Apache-2.0
// Owning holder of one file descriptor, closed exactly once.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace XRW {

// Holds a descriptor from the moment it exists (a negative value holds none) and closes it
// in the destructor or in reset(); close is never retried. Movable, not copyable; one thread
// at a time.
class XRWUniqueDescriptor {
public:
    XRWUniqueDescriptor() noexcept = default;
    explicit XRWUniqueDescriptor(int fd) noexcept
        : m_fd(fd) {}
    ~XRWUniqueDescriptor() { reset(); }
    XRWUniqueDescriptor(XRWUniqueDescriptor&& other) noexcept
        : m_fd(other.release()) {}
    XRWUniqueDescriptor& operator=(XRWUniqueDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    XRWUniqueDescriptor(const XRWUniqueDescriptor&) = delete;
    XRWUniqueDescriptor& operator=(const XRWUniqueDescriptor&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the held descriptor and holds `fd`; returns close()'s errno, or 0.
    int reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

inline int XRWUniqueDescriptor::reset(int fd) noexcept {
    int old = std::exchange(m_fd, fd);
    if (old >= 0 && ::close(old) != 0) {
        return errno;
    }
    return 0;
}

} // namespace XRW
