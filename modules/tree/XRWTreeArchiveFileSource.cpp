// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveFileSource.h"

#include "modules/tree/XRWTreeEntryName.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/fs/XRWCancellableOpen.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace XRW {

// Reads an archive from a file or from standard input and copies its bytes unchanged into a
// channel. open() sets the descriptor and, for a regular file, the size; send() then runs until
// the end of the input, and close() lets the descriptor go. A size of 0 also steers send(): it
// stands for an input that may have to be waited for, so cancellation is checked there and each
// block is flushed.
XRWTreeArchiveFileSource::~XRWTreeArchiveFileSource() {
    close();
}

void XRWTreeArchiveFileSource::close() {
    // Only a descriptor that open() obtained itself is closed. Standard input belongs to the
    // process, so it is merely forgotten. Resetting both fields lets close() run again, as the
    // destructor does after an explicit close().
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_ownsFd = false;
}

XRWStatus XRWTreeArchiveFileSource::open(const XRWParameters& parameters,
                                         XRWStreamContext& context) {
    close();
    m_size = 0;
    m_path = parameters.text("path");
    if (m_path == "-") {
        m_fd = STDIN_FILENO;
    } else {
        m_fd = openatCancellable(AT_FDCWD, m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY,
                                 context.cancellation().get());
        if (m_fd < 0) {
            if (errno == ECANCELED && context.isCancelled()) {
                return context.cancellationStatus();
            }
            return XRWStatus::fromErrno(errno, "cannot open the archive " +
                                                   XRWTreeEntryName::display(m_path));
        }
        m_ownsFd = true;
    }
    struct stat status {};
    // For a pipe or a terminal m_size stays 0, which send() takes as the sign to wait with poll.
    // An empty regular file looks the same there and simply reads its end at once.
    if (::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode)) {
        m_size = static_cast<std::uint64_t>(status.st_size);
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if (::fstat(m_fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close();
        return XRWStatus::failure(EISDIR, "the archive " + XRWTreeEntryName::display(m_path) +
                                              " is a directory");
    }
    return XRWStatus();
}

bool XRWTreeArchiveFileSource::awaitBytes(int wake) const {
    // With a wake descriptor the wait has no time limit, because the run's end makes that
    // descriptor readable. Without one it lasts 100 ms, so that send() comes back to look at the
    // cancellation. Any event on the input counts, a hang-up too, since the read that follows then
    // reports the end.
    struct pollfd ready[2] = {{m_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    return ::poll(ready, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100) > 0 && ready[0].revents != 0;
}

std::string XRWTreeArchiveFileSource::readText(const std::string& why) const {
    return "cannot read the archive " + XRWTreeEntryName::display(m_path) + ": " + why;
}

XRWStatus XRWTreeArchiveFileSource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    if (m_fd < 0) {
        return XRWStatus::failure(EBADF, "the Restore source was not opened");
    }
    context.setPhase("sending");
    std::vector<char> block(1 << 20);
    std::uint64_t done = 0;
    const int wake = context.cancellation()->wakeDescriptor();
    for (;;) {
        // A regular file is read until a write into the channel fails (the control shuts
        // the channel down when the run is cancelled or the sink failed); only a wait on a
        // pipe looks at the cancellation itself.
        if (m_size == 0 && context.isCancelled()) {
            return XRWStatus::failure(-1, readText(context.cancellation()->text()));
        }
        if (m_size == 0 && !awaitBytes(wake)) {
            continue;
        }
        const ssize_t got = ::read(m_fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            // The error number is saved first because building the message may change errno.
            const int error = errno;
            return XRWStatus::failure(error, readText(std::strerror(error)));
        }
        if (got == 0) {
            context.reportProgress(done, m_size);
            return XRWStatus();
        }
        // From a pipe, what arrived goes on at once: the restore may need no more of it.
        if (out.write(block.data(), static_cast<unsigned long>(got)) != 0 ||
            (m_size == 0 && out.flush() != 0)) {
            return XRWStatus::failure(-1, "cannot send the archive: the data channel failed");
        }
        done += static_cast<std::uint64_t>(got);
        context.reportProgress(done, m_size);
    }
}

} // namespace XRW
