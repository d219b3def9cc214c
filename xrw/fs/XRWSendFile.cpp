// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWSendFile.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/types.h>

namespace XRW {

namespace {

// The most one sendfile call moves (the kernel's own limit for a single transfer).
const std::uint64_t largestCall = 0x7ffff000;

// SIGPIPE blocked in the calling thread for the life of the object. A SIGPIPE raised while
// it is blocked stays pending for this thread; consume() takes it back before the mask is
// restored, unless one was already pending when the object was made (that one belongs to
// someone else and stays).
class BrokenPipeBlock {
public:
    BrokenPipeBlock() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_blocked = ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
    }
    BrokenPipeBlock(const BrokenPipeBlock&) = delete;
    BrokenPipeBlock& operator=(const BrokenPipeBlock&) = delete;

    ~BrokenPipeBlock() {
        if (m_blocked) {
            const int saved = errno;
            ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
            errno = saved;
        }
    }

    bool blocked() const { return m_blocked; }

    // After a call that failed with EPIPE: takes back the SIGPIPE it raised.
    void consume() {
        if (!m_blocked || m_wasPending) {
            return;
        }
        const int saved = errno;
        const struct timespec now = {0, 0};
        while (::sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = saved;
    }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
    bool m_blocked = false;
};

} // namespace

int XRWSendFile::send(int file, std::uint64_t offset, std::uint64_t length, int out,
                      std::uint64_t* sent) {
    *sent = 0;
    BrokenPipeBlock block;
    if (!block.blocked()) {
        // Without the block a closed reader would end the process: let a buffer carry it.
        return ENOSYS;
    }
    off_t position = static_cast<off_t>(offset);
    while (*sent < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - *sent, largestCall));
        ssize_t put = retryOnInterrupt([&] { return ::sendfile(out, file, &position, want); });
        if (put < 0) {
            const int error = errno;
            if (error == EPIPE) {
                block.consume();
            }
            return error;
        }
        if (put == 0) {
            break; // the file ended
        }
        *sent += static_cast<std::uint64_t>(put);
    }
    return 0;
}

bool XRWSendFile::unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV;
}

bool XRWSendFile::outputFailed(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ESHUTDOWN ||
           error == ECONNABORTED;
}

} // namespace XRW
