// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWCancellableOpen.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace XRW {

// Opens without blocking and, only for a write-only open that fails with ENXIO, waits on the wake
// descriptor before the next try; other errors go straight back, and cancellation is checked
// before each try.
int openatCancellable(int directory, const char* name, int flags,
                      const XRWCancellation* cancellation) {
    if (cancellation == nullptr) {
        return retryOnInterrupt([&] { return ::openat(directory, name, flags); });
    }
    const bool writing = (flags & O_ACCMODE) == O_WRONLY;
    for (;;) {
        if (cancellation->isCancelled()) {
            errno = ECANCELED;
            return -1;
        }
        const int fd =
            retryOnInterrupt([&] { return ::openat(directory, name, flags | O_NONBLOCK); });
        if (fd >= 0) {
            // A caller that asked for O_NONBLOCK itself keeps it.
            if ((flags & O_NONBLOCK) == 0) {
                const int status = ::fcntl(fd, F_GETFL);
                if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
                    // close() may overwrite errno, so the fcntl failure is saved across it.
                    const int error = errno;
                    ::close(fd);
                    errno = error;
                    return -1;
                }
            }
            return fd;
        }
        if (!writing || errno != ENXIO) {
            return -1;
        }
        // Without a wake descriptor poll() watches nothing and is a plain 50 ms sleep.
        struct pollfd wake = {cancellation->wakeDescriptor(), POLLIN, 0};
        retryOnInterrupt([&] { return ::poll(&wake, wake.fd >= 0 ? 1 : 0, 50); });
    }
}

} // namespace XRW
