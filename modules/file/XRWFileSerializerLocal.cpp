// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileSerializerLocal.h"

#include "xrw/fs/XRWCancellableOpen.h"

#include "modules/file/XRWFileStreamFormat.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/fs/XRWSendFile.h"
#include "xrw/fs/XRWSparseExtents.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace XRW {

namespace {

// Whether a read of `fd` would return at once (bytes, end of stream or an error).
bool readableNow(int fd) {
    struct pollfd poll = {fd, POLLIN, 0};
    return retryOnInterrupt([&] { return ::poll(&poll, 1, 0); }) != 0;
}

// Whether `fd` is a file of a file system whose sizes are not their content (procfs,
// sysfs and their kin): such a file is read to its end like a pipe.
bool isPseudoFile(int fd) {
    struct statfs fileSystem;
    if (::fstatfs(fd, &fileSystem) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fileSystem.f_type)) {
    case 0x9fa0UL:     // procfs
    case 0x62656572UL: // sysfs
    case 0x64626720UL: // debugfs
    case 0x74726163UL: // tracefs
    case 0x73636673UL: // securityfs
    case 0x62656570UL: // configfs
    case 0x27e0ebUL:   // cgroup
    case 0x63677270UL: // cgroup2
    case 0xde5e81e4UL: // efivarfs
        return true;
    default:
        return false;
    }
}

// The send buffer asked for a channel socket that sendfile fills, as the channel's own bulk
// writes ask for it (the kernel doubles it for its bookkeeping: about 1 MiB in flight).
const int kernelSendBuffer = 512 * 1024;

// Widens the send buffer of `socket` to kernelSendBuffer where it is smaller (best effort:
// a pipe, or a limit of the system, keeps what it has).
void widenSendBuffer(int socket) {
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 &&
        current < 2 * kernelSendBuffer) {
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kernelSendBuffer, sizeof kernelSendBuffer);
    }
}

// The most file bytes one Data record carries when the kernel sends them (sendfile): one
// record header and one flush per run this long.
const std::uint64_t kernelRecord = 8u << 20;

} // namespace

XRWFileSerializerLocal::XRWFileSerializerLocal(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamSerializerLocal(provider)
    , m_fd(-1)
    , m_ownsFd(false)
    , m_sizeKnown(false)
    , m_expectedSize(0)
    , m_bytesSent(0) {}

XRWFileSerializerLocal::~XRWFileSerializerLocal() {
    closeSource();
}

int XRWFileSerializerLocal::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                   boost::shared_ptr<XRWHaulSerializerBaseParams>) {
    return readParams();
}

int XRWFileSerializerLocal::open(XRWStreamContext& context) {
    if (!m_openAttempted) {
        m_openAttempted = true;
        m_openCode = openSource(*context.cancellation());
    } else if (m_openCode != 0) {
        setErrorMessage("%s", m_openText.c_str());
    }
    if (m_openCode != 0) {
        m_openText = getErrorMessage();
    }
    return m_openCode;
}

int XRWFileSerializerLocal::onFinish() {
    closeSource();
    return 0;
}

int XRWFileSerializerLocal::readParams() {
    closeSource();
    m_openAttempted = false;
    m_openCode = 0;
    std::string error;
    m_fileParams = XRWFileHaulParams::forEndpoint(getParams(), false, &m_strings, &error);
    m_sizeKnown = false;
    m_directCopy = false;
    m_sentByDescriptor = false;
    m_expectedSize = 0;
    m_bytesSent = 0;
    m_digest.clear();
    if (!m_fileParams) {
        setErrorMessage("%s", error.c_str());
        return EINVAL;
    }
    return 0;
}

int XRWFileSerializerLocal::openSource(const XRWCancellation& cancellation) {
    if (!m_fileParams) {
        setErrorMessage("the source was opened before its parameters were given");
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
        // A FIFO's open waits for its writer: the cancel and the deadline end that wait.
        int fd = openatCancellable(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY,
                                   &cancellation);
        if (fd < 0) {
            int error = errno;
            if (error == ECANCELED && cancellation.isCancelled()) {
                setErrorMessage("%s", cancellation.text().c_str());
                return cancellation.code();
            }
            setErrorMessage("cannot open '%s': %s", path.c_str(), std::strerror(error));
            return error;
        }
        m_fd = fd;
        m_ownsFd = true;
    }
    // The attributes go to the destination (its mode, the self-copy check, --preserve); an
    // extended attribute that cannot be read only leaves them out.
    m_attributes.read(m_fd);
    // Standard input is read from where it stands, as cat reads it (a shell's earlier
    // command may have read part of a file given as standard input): like a pipe, not by
    // offsets from its start, and never copied by descriptor.
    struct stat status;
    if (!m_fileParams->isStandardStream() && ::fstat(m_fd, &status) == 0 &&
        S_ISREG(status.st_mode) && !isPseudoFile(m_fd)) {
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
    m_sentByDescriptor = false;
    m_digest.clear();
    if (!m_openAttempted) {
        const int opened = open(context);
        if (opened != 0) {
            return opened;
        }
    }
    if (!m_fileParams || m_fd < 0) {
        setErrorMessage("the File source was not opened");
        return EBADF;
    }
    context.setPhase("sending");
    int code = sendAll(out, context);
    m_fileParams->m_bytes = m_bytesSent;
    publishResults();
    return code;
}

void XRWFileSerializerLocal::publishResults() {
    if (!m_strings || !m_fileParams) {
        return;
    }
    m_fileParams->writeResults(*m_strings, false);
    if (!m_digest.empty()) {
        m_strings->set("digest", m_digest);
    }
}

int XRWFileSerializerLocal::sendAll(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    const std::string& path = m_fileParams->m_path;
    auto channelFailure = [&path]() {
        setErrorMessage("cannot send the data of '%s': the data channel failed", path.c_str());
        return -1;
    };
    auto readFailure = [&path](int error) {
        setErrorMessage("cannot read '%s': %s", path.c_str(), std::strerror(error));
        return error;
    };
    std::unique_ptr<XRWSha256> digest;
    if (m_fileParams->m_verify) {
        digest.reset(new XRWSha256());
    }
    XRWPageAlignedBlock block(m_blockSize);
    const std::string attributes = XRWFileStreamFormat::encodeAttributes(m_attributes);
    if (XRWFileStreamFormat::writeStart(out) != 0 ||
        XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::Attributes, attributes.size()) !=
            0 ||
        out.write(attributes.data(), static_cast<unsigned long>(attributes.size())) != 0) {
        return channelFailure();
    }
    if (m_directCopy && m_sizeKnown && !digest) {
        // The sink runs in this process and writes a regular file: it copies the extents
        // from this descriptor itself, in the kernel (copy_file_range, reflinks where the
        // file system has them). Nothing else follows.
        m_sentByDescriptor = true;
        if (XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::CopyByDescriptor,
                                             m_expectedSize) != 0 ||
            out.flush() != 0) {
            return channelFailure();
        }
        return 0;
    }
    auto sendData = [&](std::size_t size) {
        if (digest) {
            digest->update(block.data(), size);
        }
        m_bytesSent += size;
        return XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::Data, size) == 0 &&
               out.write(block.data(), static_cast<unsigned long>(size)) == 0;
    };
    // A regular file whose bytes are not digested goes into a plain socket or pipe of this
    // host in the kernel (sendfile): what is buffered is flushed first, so the stream keeps
    // its order; a Data record announces each run before its bytes follow.
    XRWStreamDescriptorEnd* descriptorEnd = context.descriptorEnd();
    bool inKernel = m_sizeKnown && !digest && descriptorEnd && descriptorEnd->descriptor() >= 0;
    if (inKernel) {
        widenSendBuffer(descriptorEnd->descriptor());
    }
    // Sends `want` bytes at `position` as one Data record; `got` receives how many the file
    // gave (fewer: it ended there, and the stream is left incomplete). 0, or the result to
    // return.
    auto sendRun = [&](std::uint64_t position, std::uint64_t want, std::uint64_t& got) {
        got = 0;
        if (XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::Data, want) != 0 ||
            out.flush() != 0) {
            return channelFailure();
        }
        std::uint64_t sent = 0;
        int error =
            inKernel ? XRWSendFile::send(m_fd, position, want, descriptorEnd->descriptor(), &sent)
                     : ENOSYS;
        got += sent;
        m_bytesSent += sent;
        if (error == 0) {
            return 0;
        }
        if (XRWSendFile::outputFailed(error)) {
            descriptorEnd->transferFailed();
            return channelFailure();
        }
        // The kernel cannot send from this file into this descriptor, or reading the file
        // failed there: the rest of the record, and of the file, goes through the block,
        // whose read reports a failure of the file as the stream always has.
        inKernel = false;
        while (got < want) {
            std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(want - got, block.size()));
            ssize_t read = retryOnInterrupt([&] {
                return ::pread(m_fd, block.data(), step, static_cast<off_t>(position + got));
            });
            if (read < 0) {
                return readFailure(errno);
            }
            if (read == 0) {
                return 0;
            }
            if (out.write(block.data(), static_cast<unsigned long>(read)) != 0) {
                return channelFailure();
            }
            got += static_cast<std::uint64_t>(read);
            m_bytesSent += static_cast<std::uint64_t>(read);
        }
        return 0;
    };
    auto endedEarly = [&]() {
        setErrorMessage("cannot read '%s': it ended after %llu of its %llu bytes", path.c_str(),
                        static_cast<unsigned long long>(m_bytesSent),
                        static_cast<unsigned long long>(m_expectedSize));
        return -1;
    };
    auto sendHole = [&](std::uint64_t length) {
        if (digest) {
            // The digest is of the content: a hole is that many zeros.
            std::memset(block.data(), 0, block.size());
            for (std::uint64_t left = length; left > 0;) {
                std::size_t step =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                digest->update(block.data(), step);
                left -= step;
            }
        }
        m_bytesSent += length;
        return XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::Hole, length) == 0;
    };
    if (m_sizeKnown) {
        // A regular file: its data extents as data, the gaps between them as holes, then
        // whatever it holds beyond the size it had (a file that grew).
        XRWSparseExtents extents(m_fd);
        std::uint64_t position = 0;
        bool shrank = false;
        for (;;) {
            if (context.isCancelled()) {
                setErrorMessage("cannot read '%s': %s", path.c_str(),
                                context.cancellation()->text().c_str());
                return -1;
            }
            XRWSparseExtents::Extent extent;
            if (extents.next(extent) != 0) {
                return readFailure(EIO);
            }
            if (extent.length == 0) {
                break;
            }
            if (extent.offset > position) {
                if (!sendHole(extent.offset - position)) {
                    return channelFailure();
                }
                position = extent.offset;
            }
            const std::uint64_t end = extent.offset + extent.length;
            while (position < end && inKernel) {
                const std::uint64_t want = std::min<std::uint64_t>(end - position, kernelRecord);
                std::uint64_t got = 0;
                if (int code = sendRun(position, want, got)) {
                    return code;
                }
                position += got;
                if (got < want) {
                    // The file was cut short after the record was announced: the stream
                    // cannot be completed, and the source failed as a short read does.
                    return endedEarly();
                }
                if (context.isCancelled()) {
                    setErrorMessage("cannot read '%s': %s", path.c_str(),
                                    context.cancellation()->text().c_str());
                    return -1;
                }
            }
            while (position < end && !shrank) {
                std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(end - position, block.size()));
                ssize_t got = retryOnInterrupt([&] {
                    return ::pread(m_fd, block.data(), want, static_cast<off_t>(position));
                });
                if (got < 0) {
                    return readFailure(errno);
                }
                if (got == 0) {
                    shrank = true;
                    break;
                }
                if (!sendData(static_cast<std::size_t>(got))) {
                    return channelFailure();
                }
                position += static_cast<std::uint64_t>(got);
            }
            if (shrank) {
                break;
            }
        }
        // A file cut short while it was walked ends where it ends now: the rest of the size
        // it had is gone, not a hole.
        std::uint64_t end = shrank ? position : extents.size();
        struct stat now;
        if (!shrank && ::fstat(m_fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < end) {
            end = std::max<std::uint64_t>(position, static_cast<std::uint64_t>(now.st_size));
            shrank = true;
        }
        if (position < end) {
            if (!sendHole(end - position)) {
                return channelFailure();
            }
            position = end;
        }
        for (int rounds = 0; !shrank; ++rounds) {
            ssize_t got = retryOnInterrupt([&] {
                return ::pread(m_fd, block.data(), block.size(), static_cast<off_t>(position));
            });
            if (got < 0) {
                return readFailure(errno);
            }
            if (got == 0) {
                break;
            }
            if (!sendData(static_cast<std::size_t>(got))) {
                return channelFailure();
            }
            position += static_cast<std::uint64_t>(got);
        }
    } else {
        // A pipe, a terminal or a pseudo file: what a read gives, to its end. A pipe or
        // terminal delivers bytes as they come: what is gathered goes out as soon as the
        // source has nothing more at the moment, instead of waiting for a full block.
        bool pending = false;
        for (;;) {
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
            ssize_t got = ::read(m_fd, block.data(), block.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return readFailure(errno);
            }
            if (got == 0) {
                break;
            }
            if (!sendData(static_cast<std::size_t>(got))) {
                return channelFailure();
            }
            pending = true;
        }
    }
    std::string hexDigest;
    if (digest) {
        hexDigest = digest->hexDigest();
        if (XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::Sha256, hexDigest.size()) !=
                0 ||
            out.write(hexDigest.data(), static_cast<unsigned long>(hexDigest.size())) != 0) {
            return channelFailure();
        }
    }
    if (XRWFileStreamFormat::writeRecord(out, XRWFileStreamFormat::End, m_bytesSent) != 0 ||
        out.flush() != 0) {
        return channelFailure();
    }
    if (m_sizeKnown && m_bytesSent < m_expectedSize) {
        return endedEarly();
    }
    m_digest = hexDigest;
    return 0;
}

} // namespace XRW
