// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveFileSource.h"

#include "modules/tree/XRWTreeEntryName.h"
#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace XRW {

XRWTreeArchiveFileSource::XRWTreeArchiveFileSource(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamSerializerLocal(provider)
    , m_parameters(XRWTreeHaulSchemas::archiveSource()) {}

XRWTreeArchiveFileSource::~XRWTreeArchiveFileSource() {
    close();
}

void XRWTreeArchiveFileSource::close() {
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_ownsFd = false;
}

int XRWTreeArchiveFileSource::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                     boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    close();
    m_size = 0;
    if (const int code = m_parameters.load(params, "Restore source")) {
        return code;
    }
    m_path = m_parameters.text("path");
    if (m_path == "-") {
        m_fd = STDIN_FILENO;
    } else {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (m_fd < 0) {
            const int error = errno;
            setErrorMessage("cannot open the archive %s: %s",
                            XRWTreeEntryName::display(m_path).c_str(), std::strerror(error));
            return error;
        }
        m_ownsFd = true;
    }
    struct stat status {};
    if (::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode)) {
        m_size = static_cast<std::uint64_t>(status.st_size);
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if (::fstat(m_fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        setErrorMessage("the archive %s is a directory", XRWTreeEntryName::display(m_path).c_str());
        close();
        return EISDIR;
    }
    return 0;
}

int XRWTreeArchiveFileSource::onFinish() {
    close();
    return 0;
}

int XRWTreeArchiveFileSource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    if (m_fd < 0) {
        setErrorMessage("the Restore source was not opened");
        return EBADF;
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
            setErrorMessage("cannot read the archive %s: %s",
                            XRWTreeEntryName::display(m_path).c_str(),
                            context.cancellation()->text().c_str());
            return -1;
        }
        if (m_size == 0) {
            // Not a regular file: wait for bytes or the run's cancellation.
            struct pollfd ready[2] = {{m_fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(ready, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100) <= 0 ||
                ready[0].revents == 0) {
                continue;
            }
        }
        const ssize_t got = ::read(m_fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            const int error = errno;
            setErrorMessage("cannot read the archive %s: %s",
                            XRWTreeEntryName::display(m_path).c_str(), std::strerror(error));
            return error;
        }
        if (got == 0) {
            context.reportProgress(done, m_size);
            return 0;
        }
        // From a pipe, what arrived goes on at once: the restore may need no more of it.
        if (out.write(block.data(), static_cast<unsigned long>(got)) != 0 ||
            (m_size == 0 && out.flush() != 0)) {
            setErrorMessage("cannot send the archive: the data channel failed");
            return -1;
        }
        done += static_cast<std::uint64_t>(got);
        context.reportProgress(done, m_size);
    }
}

} // namespace XRW
