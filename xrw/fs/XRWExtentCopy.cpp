// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWExtentCopy.h"
#include "xrw/fs/internal/XRWWritePiece.h"

#include "xrw/fs/XRWSparseExtents.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// Copies the content of one descriptor to another, keeping the holes of a sparse source where the
// destination allows them. run() sends a source that is not a regular file straight to
// readWrite(); a regular one goes through copyExtents() for data and the gaps before it,
// copyTail() for what follows the last extent, and extendOverLastHole() when the copy ends in a
// hole. Output goes to the destination's current position, so the steps must run in source order.
// m_size counts holes and data, m_dataBytes only data. Failures travel up as errno values, with 0
// for success.
const std::size_t bufferSize = 1 << 20;

// The buffers come from calloc and posix_memalign, which must be paired with free(), not delete.
struct FreeDeleter {
    void operator()(char* memory) const { std::free(memory); }
};

// copy_file_range's refusals that mean "not between these two", after which read and write
// do the copy; any other error is the copy's own failure.
bool kernelCopyUnsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF || error == ETXTBSY || error == EPERM || error == EOVERFLOW ||
           error == ESPIPE;
}

// Takes the error by value and hands it back, so a caller can set the message and return the code
// in one statement, even if building the message changes errno.
int copyFailure(int error, const char* what) {
    setErrorMessage("cannot copy the data: %s failed: %s", what, std::strerror(error));
    return error;
}

} // namespace

// Kernel copying is assumed to work until a call shows otherwise; whether holes are allowed is
// left for run() to settle from the destination's type.
XRWExtentCopy::XRWExtentCopy(int source, int destination)
    : m_source(source)
    , m_destination(destination)
    , m_holesAllowed(false)
    , m_holesDecided(false)
    , m_kernelCopyWorks(true)
    , m_usedKernelCopy(false)
    , m_total(0)
    , m_size(0)
    , m_dataBytes(0) {}

// Progress is sent only when m_size has grown since the last call, but cancellation is checked
// every time. A nonzero result must end the copy.
int XRWExtentCopy::report() {
    if (m_progress && m_size > m_reported) {
        m_reported = m_size;
        m_progress(m_size, m_total);
    }
    if (m_cancelled && m_cancelled()) {
        setErrorMessage("the copy was cancelled");
        return ECANCELED;
    }
    return 0;
}

// Advances the destination by `length` zero bytes, either by seeking or by writing them. The
// offset is unused because both act on the destination's current position.
int XRWExtentCopy::fillZeros(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    if (length == 0) {
        return 0;
    }
    // Seeking past the end does not lengthen a file. Data written later does that, or
    // extendOverLastHole() when none follows.
    if (m_holesAllowed) {
        if (::lseek(m_destination, static_cast<off_t>(length), SEEK_CUR) < 0) {
            return copyFailure(errno, "seeking past a hole");
        }
        m_size += length;
        return 0;
    }
    std::unique_ptr<char, FreeDeleter> zeros(static_cast<char*>(std::calloc(1, bufferSize)));
    if (!zeros) {
        return copyFailure(ENOMEM, "allocating");
    }
    while (length > 0) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, bufferSize));
        ssize_t put = retryOnInterrupt(
            [&] { return ::write(m_destination, zeros.get(), std::min(step, fileWritePiece)); });
        // A write that returns 0 sets no errno, so it is reported as EIO rather than retried
        // forever.
        if (put <= 0) {
            return copyFailure(put < 0 ? errno : EIO, "writing");
        }
        length -= static_cast<std::uint64_t>(put);
        m_size += static_cast<std::uint64_t>(put);
        if (int code = report()) {
            return code;
        }
    }
    return 0;
}

// Copies through a buffer, starting `copied` bytes into the range so that it can take over from a
// partial kernel copy. An offset of UINT64_MAX means the source cannot be positioned and is read
// from where it stands. With toEnd the length is ignored and only the end of the source stops the
// loop.
int XRWExtentCopy::readWrite(std::uint64_t offset, std::uint64_t length, bool toEnd,
                             std::uint64_t& copied) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, bufferSize) != 0) {
        return copyFailure(ENOMEM, "allocating");
    }
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(memory));
    const bool positional = offset != UINT64_MAX;
    while (toEnd || copied < length) {
        std::size_t want =
            toEnd ? bufferSize
                  : static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, bufferSize));
        // A read from an idle pipe could block with no chance to notice a cancel, so both
        // descriptors are awaited first, without a timeout. The wake descriptor wins even if data
        // is ready too.
        if (!positional && m_wake >= 0) {
            struct pollfd waiting[2] = {{m_source, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int ready = retryOnInterrupt([&] { return ::poll(waiting, 2, -1); });
            if (ready < 0) {
                return copyFailure(errno, "waiting for the source");
            }
            if (waiting[1].revents != 0) {
                setErrorMessage("the copy was cancelled");
                return ECANCELED;
            }
        }
        ssize_t got = retryOnInterrupt([&] {
            return positional
                       ? ::pread(m_source, buffer.get(), want, static_cast<off_t>(offset + copied))
                       : ::read(m_source, buffer.get(), want);
        });
        if (got < 0) {
            return copyFailure(errno, "reading");
        }
        if (got == 0) {
            return 0;
        }
        // A write may take less than it was given; the rest must go out before the buffer is
        // refilled.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = retryOnInterrupt([&] {
                return ::write(m_destination, buffer.get() + done,
                               std::min(static_cast<std::size_t>(got - done), fileWritePiece));
            });
            if (put <= 0) {
                return copyFailure(put < 0 ? errno : EIO, "writing");
            }
            done += put;
        }
        copied += static_cast<std::uint64_t>(got);
        m_size += static_cast<std::uint64_t>(got);
        m_dataBytes += static_cast<std::uint64_t>(got);
        if (int code = report()) {
            return code;
        }
    }
    return 0;
}

// Lets the kernel copy as much as it can and gives the remainder to readWrite(). If 4 MiB of a 10
// MiB range are done when the kernel refuses, reading resumes at offset + 4 MiB.
int XRWExtentCopy::copyRange(std::uint64_t offset, std::uint64_t length, bool toEnd) {
    // Returns 0 also when the source ended early: the caller sees it in m_size.
    std::uint64_t copied = 0;
    while (m_kernelCopyWorks && (toEnd || copied < length)) {
        std::size_t want =
            toEnd ? static_cast<std::size_t>(m_chunk)
                  : static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, m_chunk));
        // A local source offset leaves the source's own file position alone, while the null
        // destination offset makes the kernel advance the destination's position, in step with
        // write() and lseek().
        loff_t from = static_cast<loff_t>(offset + copied);
        ssize_t got = retryOnInterrupt(
            [&] { return ::copy_file_range(m_source, &from, m_destination, nullptr, want, 0); });
        if (got < 0) {
            if (!kernelCopyUnsupported(errno)) {
                return copyFailure(errno, "copy_file_range");
            }
            // Remembered, so that later ranges go directly to read and write.
            m_kernelCopyWorks = false;
            break;
        }
        if (got == 0) {
            // The end of the source, or a pseudo file the kernel cannot copy from: read
            // tells which.
            m_kernelCopyWorks = m_usedKernelCopy;
            // Once the kernel has copied something in this run, 0 can be taken as the real end.
            if (m_usedKernelCopy) {
                return 0;
            }
            break;
        }
        m_usedKernelCopy = true;
        copied += static_cast<std::uint64_t>(got);
        m_size += static_cast<std::uint64_t>(got);
        m_dataBytes += static_cast<std::uint64_t>(got);
        if (int code = report()) {
            return code;
        }
    }
    if (!toEnd && copied >= length) {
        return 0;
    }
    return readWrite(offset, length, toEnd, copied);
}

int XRWExtentCopy::run() {
    m_size = 0;
    m_reported = 0;
    m_dataBytes = 0;
    m_usedKernelCopy = false;
    struct stat source;
    struct stat destination;
    if (::fstat(m_source, &source) != 0) {
        return copyFailure(errno, "fstat of the source");
    }
    if (::fstat(m_destination, &destination) != 0) {
        return copyFailure(errno, "fstat of the destination");
    }
    // A default only: a choice already made about holes is kept.
    if (!m_holesDecided) {
        m_holesAllowed = S_ISREG(destination.st_mode);
    }
    if (!S_ISREG(source.st_mode)) {
        // A pipe, socket or device: read on from where it is.
        m_total = 0;
        m_kernelCopyWorks = false;
        std::uint64_t copied = 0;
        // The size is unknown, so progress reports a total of 0 and the copy runs until the source
        // ends.
        return readWrite(UINT64_MAX, 0, true, copied);
    }
    m_total = static_cast<std::uint64_t>(source.st_size);
    XRWSparseExtents extents(m_source);
    Walk walk;
    int code = copyExtents(extents, walk);
    if (code == 0) {
        code = copyTail(extents, walk);
    }
    if (code == 0 && walk.endsInHole) {
        code = extendOverLastHole();
    }
    // Seeking over a hole does not report, so the last bytes may still be unannounced. An empty
    // copy also gets one call here.
    if (code == 0 && m_progress && (m_size > m_reported || m_size == 0)) {
        m_progress(m_size, m_total);
    }
    return code;
}

// Walks the extents in order, filling the gap before each one. With data at 0 to 4096 and again
// from 1048576, the second round fills 1044480 bytes first. A zero-length extent marks the end of
// the walk.
int XRWExtentCopy::copyExtents(XRWSparseExtents& extents, Walk& walk) {
    for (;;) {
        if (int code = report()) {
            return code;
        }
        XRWSparseExtents::Extent extent;
        if (int code = extents.next(extent)) {
            return code;
        }
        if (extent.length == 0) {
            return 0;
        }
        if (extent.offset > walk.position) {
            if (int code = fillZeros(walk.position, extent.offset - walk.position)) {
                return code;
            }
            walk.position = extent.offset;
        }
        const std::uint64_t before = m_size;
        if (int code = copyRange(extent.offset, extent.length, false)) {
            return code;
        }
        // Advances by what was really copied, not by the extent's length, so position stays right
        // when the source ends early.
        walk.position += m_size - before;
        walk.endsInHole = false;
        if (m_size - before < extent.length) {
            walk.ended = true; // the source shrank
            return 0;
        }
    }
}

// Handles the trailing hole, then data beyond the size the walk knew. Nothing is left to do if the
// source already ended inside an extent.
int XRWExtentCopy::copyTail(XRWSparseExtents& extents, Walk& walk) {
    if (walk.ended) {
        return 0;
    }
    // A source cut short while it was walked ends where it ends now: the rest of the size
    // it had is gone, not a hole.
    std::uint64_t end = extents.size();
    struct stat now;
    if (::fstat(m_source, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < end) {
        // Never moves back before what was copied. With the walk at 8 MiB and a known size of 10
        // MiB, a file now 9 MiB long gets 1 MiB of zeros; one now 6 MiB long gets none.
        end = std::max<std::uint64_t>(walk.position, static_cast<std::uint64_t>(now.st_size));
        walk.ended = true;
    }
    if (walk.position < end) {
        if (int code = fillZeros(walk.position, end - walk.position)) {
            return code;
        }
        walk.position = end;
        // Zeros that were written already lengthened the destination; only a skipped hole needs
        // extending later.
        walk.endsInHole = m_holesAllowed;
    }
    if (walk.ended) {
        return 0;
    }
    // Whatever the file holds beyond the size it had: a file that grew, or a pseudo file
    // whose size is not its content.
    const std::uint64_t before = m_size;
    if (int code = copyRange(walk.position, 0, true)) {
        return code;
    }
    // Data landed after the hole, and writing it set the file's length.
    if (m_size != before) {
        walk.endsInHole = false;
    }
    return 0;
}

// Sets the destination's length to its current position, which the last seek left beyond the end
// of the file. It only ever grows the file: a destination that is already longer is not cut.
int XRWExtentCopy::extendOverLastHole() {
    const off_t end = ::lseek(m_destination, 0, SEEK_CUR);
    struct stat now;
    if (end < 0 || ::fstat(m_destination, &now) != 0) {
        return copyFailure(errno, "finding the end of the destination");
    }
    if (now.st_size < end && ::ftruncate(m_destination, end) != 0) {
        return copyFailure(errno, "extending the destination over its last hole");
    }
    return 0;
}

} // namespace XRW
