// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileSource.h"

#include "modules/file/XRWFileHaulSchemas.h"
#include "modules/file/XRWFileStreamFormat.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/fs/XRWCancellableOpen.h"
#include "xrw/fs/XRWSendFile.h"
#include "xrw/fs/XRWSparseExtents.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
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

// What one send() works with.
struct XRWFileSource::Transfer {
    Transfer(XRWBufferedChannelEnd& channel, XRWStreamContext& side)
        : out(channel)
        , context(side) {}

    XRWBufferedChannelEnd& out;
    XRWStreamContext& context;
    XRWPageAlignedBlock block{m_blockSize};
    // The digest being taken, when "verify" was given.
    std::unique_ptr<XRWSha256> digest;
    // The channel's descriptor that sendfile writes into while inKernel.
    XRWStreamDescriptorEnd* descriptorEnd = nullptr;
    bool inKernel = false;
};

XRWFileSource::XRWFileSource() = default;

XRWFileSource::~XRWFileSource() {
    close();
}

XRWStatus XRWFileSource::open(const XRWParameters& parameters, XRWStreamContext& context) {
    close();
    m_path = parameters.text("path");
    m_verify = parameters.flag("verify");
    const bool standardInput = m_path == XRWFileHaulSchemas::standardStreamPath;
    if (standardInput) {
        m_fd = STDIN_FILENO;
        m_ownsFd = false;
    } else {
        // A FIFO's open waits for its writer: the cancel and the deadline end that wait.
        const int fd = openatCancellable(AT_FDCWD, m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY,
                                         context.cancellation().get());
        if (fd < 0) {
            const int error = errno;
            if (error == ECANCELED && context.isCancelled()) {
                return context.cancellationStatus();
            }
            return XRWStatus::fromErrno(error, "cannot open '" + m_path + "'");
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
    if (!standardInput && ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode) &&
        !isPseudoFile(m_fd)) {
        m_sizeKnown = true;
        m_expectedSize = static_cast<std::uint64_t>(status.st_size);
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return XRWStatus();
}

void XRWFileSource::close() {
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_ownsFd = false;
}

void XRWFileSource::results(XRWHaulResults& results) const {
    results.setCount("bytes", m_bytesSent);
    if (!m_digest.empty()) {
        results.set("digest", m_digest);
    }
}

XRWStatus XRWFileSource::channelFailure() const {
    return XRWStatus::failure(-1,
                              "cannot send the data of '" + m_path + "': the data channel failed");
}

XRWStatus XRWFileSource::readFailure(int error) const {
    return XRWStatus::fromErrno(error, "cannot read '" + m_path + "'");
}

XRWStatus XRWFileSource::cancelled(const XRWStreamContext& context) const {
    return XRWStatus::failure(-1,
                              "cannot read '" + m_path + "': " + context.cancellation()->text());
}

XRWStatus XRWFileSource::endedEarly() const {
    return XRWStatus::failure(-1, "cannot read '" + m_path + "': it ended after " +
                                      std::to_string(m_bytesSent) + " of its " +
                                      std::to_string(m_expectedSize) + " bytes");
}

bool XRWFileSource::waitReadable(XRWStreamContext& context) {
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

XRWStatus XRWFileSource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    m_bytesSent = 0;
    m_sentByDescriptor = false;
    m_digest.clear();
    if (m_fd < 0) {
        return XRWStatus::failure(EBADF, "the File source was not opened");
    }
    context.setPhase("sending");
    Transfer transfer(out, context);
    if (m_verify) {
        transfer.digest.reset(new XRWSha256());
    }
    XRWStatus status = sendAttributes(transfer);
    if (!status) {
        return status;
    }
    if (m_directCopy && m_sizeKnown && !transfer.digest) {
        return sendCopyByDescriptor(transfer);
    }
    status = m_sizeKnown ? sendRegularFile(transfer) : sendReadable(transfer);
    return status ? sendEnd(transfer) : status;
}

XRWStatus XRWFileSource::sendAttributes(Transfer& transfer) {
    const std::string attributes = XRWFileStreamFormat::encodeAttributes(m_attributes);
    if (XRWFileStreamFormat::writeStart(transfer.out) != 0 ||
        XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::Attributes,
                                         attributes.size()) != 0 ||
        transfer.out.write(attributes.data(), static_cast<unsigned long>(attributes.size())) != 0) {
        return channelFailure();
    }
    return XRWStatus();
}

XRWStatus XRWFileSource::sendCopyByDescriptor(Transfer& transfer) {
    // The sink runs in this process and writes a regular file: it copies the extents from
    // this descriptor itself, in the kernel (copy_file_range, reflinks where the file system
    // has them). Nothing else follows.
    m_sentByDescriptor = true;
    if (XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::CopyByDescriptor,
                                         m_expectedSize) != 0 ||
        transfer.out.flush() != 0) {
        return channelFailure();
    }
    return XRWStatus();
}

bool XRWFileSource::sendData(Transfer& transfer, std::size_t size) {
    if (transfer.digest) {
        transfer.digest->update(transfer.block.data(), size);
    }
    m_bytesSent += size;
    return XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::Data, size) == 0 &&
           transfer.out.write(transfer.block.data(), static_cast<unsigned long>(size)) == 0;
}

bool XRWFileSource::sendHole(Transfer& transfer, std::uint64_t length) {
    if (transfer.digest) {
        // The digest is of the content: a hole is that many zeros.
        XRWPageAlignedBlock& block = transfer.block;
        std::memset(block.data(), 0, block.size());
        for (std::uint64_t left = length; left > 0;) {
            std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            transfer.digest->update(block.data(), step);
            left -= step;
        }
    }
    m_bytesSent += length;
    return XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::Hole, length) == 0;
}

XRWStatus XRWFileSource::sendRegularFile(Transfer& transfer) {
    // A regular file whose bytes are not digested goes into a plain socket or pipe of this
    // host in the kernel (sendfile): what is buffered is flushed first, so the stream keeps
    // its order; a Data record announces each run before its bytes follow.
    transfer.descriptorEnd = transfer.context.descriptorEnd();
    transfer.inKernel =
        !transfer.digest && transfer.descriptorEnd && transfer.descriptorEnd->descriptor() >= 0;
    if (transfer.inKernel) {
        widenSendBuffer(transfer.descriptorEnd->descriptor());
    }
    // Its data extents as data, the gaps between them as holes, then whatever it holds
    // beyond the size it had (a file that grew).
    XRWSparseExtents extents(m_fd);
    std::uint64_t position = 0;
    bool shrank = false;
    while (!shrank) {
        if (transfer.context.isCancelled()) {
            return cancelled(transfer.context);
        }
        XRWSparseExtents::Extent extent;
        if (extents.next(extent) != 0) {
            return readFailure(EIO);
        }
        if (extent.length == 0) {
            break;
        }
        if (extent.offset > position) {
            if (!sendHole(transfer, extent.offset - position)) {
                return channelFailure();
            }
            position = extent.offset;
        }
        XRWStatus status = sendExtent(transfer, position, extent.offset + extent.length, &shrank);
        if (!status) {
            return status;
        }
    }
    // A file cut short while it was walked ends where it ends now: the rest of the size it
    // had is gone, not a hole.
    std::uint64_t end = shrank ? position : extents.size();
    struct stat now;
    if (!shrank && ::fstat(m_fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < end) {
        end = std::max<std::uint64_t>(position, static_cast<std::uint64_t>(now.st_size));
        shrank = true;
    }
    if (position < end) {
        if (!sendHole(transfer, end - position)) {
            return channelFailure();
        }
        position = end;
    }
    bool ended = false;
    return shrank ? XRWStatus()
                  : sendRead(transfer, position, std::numeric_limits<std::uint64_t>::max(), &ended);
}

XRWStatus XRWFileSource::sendExtent(Transfer& transfer, std::uint64_t& position, std::uint64_t end,
                                    bool* ended) {
    while (position < end && transfer.inKernel) {
        const std::uint64_t want = std::min<std::uint64_t>(end - position, kernelRecord);
        std::uint64_t got = 0;
        XRWStatus status = sendRun(transfer, position, want, got);
        if (!status) {
            return status;
        }
        position += got;
        if (got < want) {
            // The file was cut short after the record was announced: the stream cannot be
            // completed, and the source failed as a short read does.
            return endedEarly();
        }
        if (transfer.context.isCancelled()) {
            return cancelled(transfer.context);
        }
    }
    return sendRead(transfer, position, end, ended);
}

XRWStatus XRWFileSource::sendRun(Transfer& transfer, std::uint64_t position, std::uint64_t want,
                                 std::uint64_t& got) {
    got = 0;
    if (XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::Data, want) != 0 ||
        transfer.out.flush() != 0) {
        return channelFailure();
    }
    std::uint64_t sent = 0;
    const int error =
        XRWSendFile::send(m_fd, position, want, transfer.descriptorEnd->descriptor(), &sent);
    got += sent;
    m_bytesSent += sent;
    if (error == 0) {
        return XRWStatus();
    }
    if (XRWSendFile::outputFailed(error)) {
        transfer.descriptorEnd->transferFailed();
        return channelFailure();
    }
    // The kernel cannot send from this file into this descriptor, or reading the file failed
    // there: the rest of the record, and of the file, goes through the block, whose read
    // reports a failure of the file as the stream always has.
    transfer.inKernel = false;
    XRWPageAlignedBlock& block = transfer.block;
    while (got < want) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(want - got, block.size()));
        const ssize_t read = retryOnInterrupt(
            [&] { return ::pread(m_fd, block.data(), step, static_cast<off_t>(position + got)); });
        if (read < 0) {
            return readFailure(errno);
        }
        if (read == 0) {
            break;
        }
        if (transfer.out.write(block.data(), static_cast<unsigned long>(read)) != 0) {
            return channelFailure();
        }
        got += static_cast<std::uint64_t>(read);
        m_bytesSent += static_cast<std::uint64_t>(read);
    }
    return XRWStatus();
}

XRWStatus XRWFileSource::sendRead(Transfer& transfer, std::uint64_t& position, std::uint64_t end,
                                  bool* ended) {
    XRWPageAlignedBlock& block = transfer.block;
    while (position < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - position, block.size()));
        const ssize_t got = retryOnInterrupt(
            [&] { return ::pread(m_fd, block.data(), want, static_cast<off_t>(position)); });
        if (got < 0) {
            return readFailure(errno);
        }
        if (got == 0) {
            *ended = true;
            break;
        }
        if (!sendData(transfer, static_cast<std::size_t>(got))) {
            return channelFailure();
        }
        position += static_cast<std::uint64_t>(got);
    }
    return XRWStatus();
}

XRWStatus XRWFileSource::sendReadable(Transfer& transfer) {
    // A pipe, a terminal or a pseudo file: what a read gives, to its end. A pipe or terminal
    // delivers bytes as they come: what is gathered goes out as soon as the source has
    // nothing more at the moment, instead of waiting for a full block.
    bool pending = false;
    for (;;) {
        if (pending && !readableNow(m_fd)) {
            if (transfer.out.flush() != 0) {
                return channelFailure();
            }
            pending = false;
        }
        if (!waitReadable(transfer.context)) {
            return cancelled(transfer.context);
        }
        const ssize_t got = ::read(m_fd, transfer.block.data(), transfer.block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return readFailure(errno);
        }
        if (got == 0) {
            return XRWStatus();
        }
        if (!sendData(transfer, static_cast<std::size_t>(got))) {
            return channelFailure();
        }
        pending = true;
    }
}

XRWStatus XRWFileSource::sendEnd(Transfer& transfer) {
    std::string hexDigest;
    if (transfer.digest) {
        hexDigest = transfer.digest->hexDigest();
        if (XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::Sha256,
                                             hexDigest.size()) != 0 ||
            transfer.out.write(hexDigest.data(), static_cast<unsigned long>(hexDigest.size())) !=
                0) {
            return channelFailure();
        }
    }
    if (XRWFileStreamFormat::writeRecord(transfer.out, XRWFileStreamFormat::End, m_bytesSent) !=
            0 ||
        transfer.out.flush() != 0) {
        return channelFailure();
    }
    if (m_sizeKnown && m_bytesSent < m_expectedSize) {
        return endedEarly();
    }
    m_digest = hexDigest;
    return XRWStatus();
}

} // namespace XRW
