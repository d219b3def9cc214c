// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileSerializerLocal.h"

#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// Whether a read of `fd` would return at once (bytes, end of stream or an error).
bool readableNow(int fd) {
    struct pollfd poll = {fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&poll, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

} // namespace

XRWFileSerializerLocal::XRWFileSerializerLocal(intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamSerializerLocal(provider)
    , m_fd(-1)
    , m_ownsFd(false)
    , m_sizeKnown(false)
    , m_expectedSize(0)
    , m_bytesSent(0) {}

XRWFileSerializerLocal::~XRWFileSerializerLocal() {
    closeSource();
}

int XRWFileSerializerLocal::onInit(shared_ptr<XRWConnectionInfo>,
                                   shared_ptr<XRWHaulSerializerBaseParams>) {
    return openSource();
}

int XRWFileSerializerLocal::onFinish() {
    closeSource();
    return 0;
}

int XRWFileSerializerLocal::openSource() {
    closeSource();
    m_fileParams = boost::dynamic_pointer_cast<XRWFileHaulParams>(getParams());
    m_sizeKnown = false;
    m_expectedSize = 0;
    m_bytesSent = 0;
    m_digest.clear();
    if (!m_fileParams) {
        setErrorMessage("the File source needs a file-haul parameter record");
        return EINVAL;
    }
    const std::string& path = m_fileParams->m_path;
    if (m_fileParams->isStandardStream()) {
        m_fd = STDIN_FILENO;
        m_ownsFd = false;
    } else {
        if (path.empty()) {
            setErrorMessage("no source path given");
            return EINVAL;
        }
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int error = errno;
            setErrorMessage("cannot open '%s': %s", path.c_str(), std::strerror(error));
            return error;
        }
        m_fd = fd;
        m_ownsFd = true;
    }
    struct stat status;
    if (::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode)) {
        m_sizeKnown = true;
        m_expectedSize = static_cast<std::uint64_t>(status.st_size);
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return 0;
}

void XRWFileSerializerLocal::closeSource() {
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_ownsFd = false;
}

bool XRWFileSerializerLocal::waitReadable(XRWStreamContext& context) {
    const int wake = context.cancellation()->wakeDescriptor();
    struct pollfd ready[2] = {{m_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (context.isCancelled()) {
            return false;
        }
        int count = ::poll(ready, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
        if (count < 0 && errno != EINTR) {
            return true; // let the read report what is wrong
        }
        if (count > 0 && ready[0].revents != 0) {
            return true;
        }
    }
}

int XRWFileSerializerLocal::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    m_bytesSent = 0;
    m_digest.clear();
    if (!m_fileParams || m_fd < 0) {
        setErrorMessage("the File source was not opened");
        return EBADF;
    }
    context.setPhase("sending");
    int code = sendAll(out, context);
    m_fileParams->m_bytes = m_bytesSent;
    return code;
}

int XRWFileSerializerLocal::sendAll(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    const std::string& path = m_fileParams->m_path;
    auto channelFailure = [&path]() {
        setErrorMessage("cannot send the data of '%s': the data channel failed", path.c_str());
        return -1;
    };
    std::unique_ptr<XRWSha256> digest;
    if (m_fileParams->m_verify) {
        digest.reset(new XRWSha256());
    }
    XRWPageAlignedBlock block(m_blockSize);
    // A pipe or terminal delivers bytes as they come: what is gathered goes out as soon as
    // the source has nothing more at the moment, instead of waiting for a full block.
    bool pending = false;
    for (;;) {
        if (!m_sizeKnown) {
            if (pending && !readableNow(m_fd)) {
                if (out.flush() != 0) {
                    return channelFailure();
                }
                pending = false;
            }
            if (!waitReadable(context)) {
                setErrorMessage("cannot read '%s': %s", path.c_str(),
                                context.cancellation()->text().c_str());
                return -1;
            }
        }
        ssize_t got = ::read(m_fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            setErrorMessage("cannot read '%s': %s", path.c_str(), std::strerror(error));
            return error;
        }
        if (got == 0) {
            break;
        }
        if (digest) {
            digest->update(block.data(), static_cast<std::size_t>(got));
        }
        if (out.write(block.data(), static_cast<unsigned long>(got)) != 0) {
            return channelFailure();
        }
        pending = true;
        m_bytesSent += static_cast<std::uint64_t>(got);
    }
    if (out.flush() != 0) {
        return channelFailure();
    }
    if (m_sizeKnown && m_bytesSent < m_expectedSize) {
        setErrorMessage("cannot read '%s': it ended after %llu of its %llu bytes", path.c_str(),
                        static_cast<unsigned long long>(m_bytesSent),
                        static_cast<unsigned long long>(m_expectedSize));
        return -1;
    }
    if (digest) {
        m_digest = digest->hexDigest();
    }
    return 0;
}

} // namespace XRW
