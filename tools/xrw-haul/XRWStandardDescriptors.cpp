// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWStandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

bool closedAtStart[3] = {false, false, false};

} // namespace

bool XRWStandardDescriptors::secure() noexcept {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() returns the lowest free number, which is `fd` since the lower ones are
        // open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            ::close(opened);
            return false;
        }
        closedAtStart[fd] = true;
    }
    return true;
}

bool XRWStandardDescriptors::wasClosed(int fd) noexcept {
    return fd >= 0 && fd < 3 && closedAtStart[fd];
}

bool XRWStandardDescriptors::sameFile(int a, int b) noexcept {
    struct stat first;
    struct stat second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace XRW
