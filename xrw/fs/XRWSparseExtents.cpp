// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWSparseExtents.h"

#include "xrw/runtime/XRWErrorMessage.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

// Records the file's size once, then moves a cursor forward through it: a call to next() seeks the
// first data at or after the cursor, ends the extent at the hole that follows, and leaves the
// cursor there. A failed fstat is kept in m_error for next() to return, because a constructor has
// no result. When the holes cannot be found, next() returns everything from the cursor to the
// recorded size as one extent.
XRWSparseExtents::XRWSparseExtents(int fd)
    : m_fd(fd)
    , m_error(0)
    , m_size(0)
    , m_position(0)
    , m_holesKnown(false) {
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        m_error = errno;
        return;
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        m_size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        m_holesKnown = S_ISREG(status.st_mode);
    }
}

int XRWSparseExtents::next(Extent& extent) {
    extent = Extent();
    if (m_error != 0) {
        setErrorMessage("cannot find the data of a file: %s", std::strerror(m_error));
        return m_error;
    }
    if (m_position >= m_size) {
        return 0;
    }
    if (m_holesKnown) {
        off_t data = ::lseek(m_fd, static_cast<off_t>(m_position), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // Nothing but a hole up to the end.
            m_position = m_size;
            return 0;
        }
        if (data >= 0) {
            off_t hole = ::lseek(m_fd, data, SEEK_HOLE);
            std::uint64_t end = hole < 0 ? m_size : static_cast<std::uint64_t>(hole);
            std::uint64_t start = static_cast<std::uint64_t>(data);
            // Data can start past the recorded size if the file has grown since; the walk ends
            // there.
            if (start >= m_size) {
                m_position = m_size;
                return 0;
            }
            // Keeps the extent inside the recorded size and never empty, since length 0 would mean
            // the end. With m_size 10000, data at 8192 and a hole at 20000, the extent is 1808
            // bytes long.
            if (end > m_size || end <= start) {
                end = m_size;
            }
            extent.offset = start;
            extent.length = end - start;
            m_position = end;
            return 0;
        }
        if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
            m_error = errno;
            setErrorMessage("cannot find the data of a file: %s", std::strerror(m_error));
            return m_error;
        }
        // The file system cannot say: the rest is data.
        m_holesKnown = false;
    }
    extent.offset = m_position;
    extent.length = m_size - m_position;
    m_position = m_size;
    return 0;
}

} // namespace XRW
