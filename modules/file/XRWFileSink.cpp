// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileSink.h"

#include "modules/file/XRWFileStreamFormat.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace XRW {

namespace {

// The bytes copied by the kernel between two requests to start writing them back.
const std::uint64_t writebackRun = 8u << 20;

} // namespace

// What one receive() works with.
struct XRWFileSink::Reception {
    Reception(XRWChannelEndPrototype& channel, XRWStreamContext& side)
        : in(channel)
        , context(side) {}

    XRWChannelEndPrototype& in;
    XRWStreamContext& context;
    XRWPageAlignedBlock block{m_blockSize};
    // The source's size, the total of the progress reports (0: unknown).
    std::uint64_t total = 0;
    // The channel's descriptor that Data is spliced from while inKernel.
    XRWStreamDescriptorEnd* descriptorEnd = nullptr;
    int descriptor = -1;
    bool inKernel = false;
    bool attributesSeen = false;
    // The stream ended: with its End record, after a copy by descriptor, or early.
    bool ended = false;
};

XRWFileSink::XRWFileSink() = default;

XRWFileSink::~XRWFileSink() = default;

XRWStatus XRWFileSink::open(const XRWParameters& parameters, XRWStreamContext& context) {
    m_path = parameters.text("path");
    m_verify = parameters.flag("verify");
    m_noSync = parameters.flag("no-sync");
    m_source = dynamic_cast<XRWFileSource*>(context.localSource());
    XRWReplacementFile::Options options;
    // A FIFO's open waits for its reader: the cancel and the deadline end that wait.
    options.m_cancellation = context.cancellation().get();
    options.m_preserveSource = parameters.flag("preserve");
    options.m_inPlace = parameters.flag("in-place");
    options.m_zeroRunsAsHoles = parameters.flag("sparse-zeros");
    options.m_noSync = m_noSync;
    // The source in this process has already opened its file: its attributes give a new file
    // its mode and let a copy onto itself be refused before anything is opened for writing.
    // (The stream brings them again; a source elsewhere brings them only there.)
    if (m_source) {
        options.m_source = m_source->attributes();
    }
    const int code = m_destination.open(m_path, options);
    if (code != 0) {
        return XRWStatus::fromErrorText(code);
    }
    if (m_source) {
        // A regular file as destination takes the data straight from the source's descriptor
        // (extents in the kernel); verifying needs the source's bytes read, so it streams.
        const bool regular =
            m_destination.mode() == XRWReplacementFile::Replacement ||
            (m_destination.mode() == XRWReplacementFile::InPlace && m_destination.canReadBack());
        m_source->offerDirectCopy(regular && parameters.flag("kernel-copy") && !m_verify &&
                                  !options.m_zeroRunsAsHoles);
    }
    return XRWStatus();
}

void XRWFileSink::close() {
    m_destination.discard();
    m_source = nullptr;
}

void XRWFileSink::results(XRWHaulResults& results) const {
    results.setCount("bytes", m_bytesReceived);
    if (m_committed && !m_digest.empty()) {
        results.set("digest", m_digest);
    }
    results.set("verified", m_verified ? "yes" : "no");
}

XRWStatus XRWFileSink::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_bytesReceived = 0;
    m_streamComplete = false;
    m_sourceDigest.clear();
    if (m_destination.mode() == XRWReplacementFile::Closed) {
        return XRWStatus::failure(EBADF, "the File destination was not opened");
    }
    XRWStatus status = receiveStream(in, context);
    if (status.code() > 0) {
        // The destination failed: give its space back now, not when the haul ends.
        m_destination.discard();
    }
    return status;
}

XRWStatus XRWFileSink::stopped(Reception& reception, int result) {
    if (result > 0) {
        reception.ended = true;
        return XRWStatus();
    }
    return XRWStatus::failure(-1, "cannot receive the data for '" + m_path +
                                      "': the data channel failed");
}

XRWStatus XRWFileSink::malformed(const char* what) const {
    return XRWStatus::failure(-1, "cannot receive the data for '" + m_path +
                                      "': the data stream is malformed (" + what + ")");
}

XRWStatus XRWFileSink::receiveStream(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    Reception reception(in, context);
    reception.total = context.expectedSize();
    unsigned char header[XRWFileStreamFormat::m_recordHeaderSize];
    if (int result = XRWFileStreamFormat::readExact(in, header, XRWFileStreamFormat::m_startSize)) {
        return stopped(reception, result);
    }
    if (!XRWFileStreamFormat::isStart(header)) {
        return malformed("no stream header");
    }
    // Data goes from a plain socket or pipe of this host into a regular file in the kernel
    // (splice through a pipe pair), never through the block. The channel end's reads are not
    // buffered, so after a record header the next bytes on the descriptor are its payload.
    // The digest, when asked for, is taken from the destination read back, so it does not
    // need the bytes here.
    reception.descriptorEnd = context.descriptorEnd();
    reception.descriptor = reception.descriptorEnd ? reception.descriptorEnd->descriptor() : -1;
    reception.inKernel = reception.descriptor >= 0 && m_destination.canReceiveInKernel();
    while (!reception.ended) {
        if (int result = XRWFileStreamFormat::readExact(in, header, sizeof header)) {
            return stopped(reception, result);
        }
        XRWFileStreamFormat::Kind kind;
        std::uint64_t length = 0;
        XRWFileStreamFormat::parseRecord(header, kind, length);
        XRWStatus status;
        switch (kind) {
        case XRWFileStreamFormat::Attributes:
            status = receiveAttributes(reception, length);
            break;
        case XRWFileStreamFormat::Data:
            status = receiveData(reception, length);
            break;
        case XRWFileStreamFormat::Hole:
            status = receiveHole(reception, length);
            break;
        case XRWFileStreamFormat::CopyByDescriptor:
            status = receiveCopy(reception, length);
            break;
        case XRWFileStreamFormat::Sha256:
            status = receiveDigest(reception, length);
            break;
        case XRWFileStreamFormat::End:
            status = receiveEnd(reception, length);
            break;
        default:
            return malformed("unknown record");
        }
        if (!status) {
            return status;
        }
    }
    return XRWStatus();
}

XRWStatus XRWFileSink::receiveAttributes(Reception& reception, std::uint64_t length) {
    if (reception.attributesSeen || m_bytesReceived != 0 ||
        length > XRWFileStreamFormat::m_attributesLimit) {
        return malformed("attributes out of place");
    }
    reception.attributesSeen = true;
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (int result = XRWFileStreamFormat::readExact(reception.in, &payload[0], payload.size())) {
        return stopped(reception, result);
    }
    XRWFileAttributes attributes;
    if (!XRWFileStreamFormat::decodeAttributes(payload, attributes)) {
        return malformed("bad attributes");
    }
    return XRWStatus::fromErrorText(m_destination.setSource(attributes));
}

XRWStatus XRWFileSink::receiveData(Reception& reception, std::uint64_t length) {
    XRWPageAlignedBlock& block = reception.block;
    std::uint64_t left = length;
    while (left > 0 && reception.inKernel) {
        const std::uint64_t step = std::min<std::uint64_t>(left, block.size());
        XRWSplicePipe::Result moved;
        const int code = m_destination.receiveFrom(reception.descriptor, step, moved);
        left -= moved.moved;
        m_bytesReceived += moved.moved;
        if (moved.moved != 0) {
            reception.context.reportProgress(m_bytesReceived, reception.total);
        }
        if (code != 0) {
            return XRWStatus::fromErrorText(code);
        }
        if (moved.inputError != 0) {
            reception.descriptorEnd->transferFailed();
            return stopped(reception, -1);
        }
        if (moved.inputEnded) {
            return stopped(reception, 1);
        }
        if (moved.unsupported) {
            reception.inKernel = false;
        }
    }
    while (left > 0) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (int result = XRWFileStreamFormat::readExact(reception.in, block.data(), step)) {
            return stopped(reception, result);
        }
        if (int code = m_destination.write(block.data(), step)) {
            return XRWStatus::fromErrorText(code);
        }
        left -= step;
        m_bytesReceived += step;
        reception.context.reportProgress(m_bytesReceived, reception.total);
    }
    return XRWStatus();
}

XRWStatus XRWFileSink::receiveHole(Reception& reception, std::uint64_t length) {
    if (int code = m_destination.hole(length)) {
        return XRWStatus::fromErrorText(code);
    }
    m_bytesReceived += length;
    reception.context.reportProgress(m_bytesReceived, reception.total);
    return XRWStatus();
}

XRWStatus XRWFileSink::receiveCopy(Reception& reception, std::uint64_t length) {
    if (!m_source || !m_source->sentByDescriptor()) {
        return malformed("a copy by descriptor without a source in this process");
    }
    // A destination that will be fsynced is written back as it is copied, as the stream's
    // writes are (XRWReplacementFile::write), so the fsync waits less.
    const bool writeBack = !m_noSync;
    const int fd = m_destination.descriptor();
    const std::uint64_t start = m_destination.size();
    std::uint64_t writtenBack = 0;
    XRWStreamContext& context = reception.context;
    const std::uint64_t total = reception.total;
    const int code = m_destination.copyFrom(
        m_source->descriptor(),
        [&](std::uint64_t done, std::uint64_t) {
            m_bytesReceived = done;
            context.reportProgress(done, total);
            if (writeBack && done - writtenBack >= writebackRun) {
                // A hint that waits for nothing, so it takes no error away from the fsync at
                // commit.
                ::sync_file_range(fd, static_cast<off_t>(start + writtenBack),
                                  static_cast<off_t>(done - writtenBack), SYNC_FILE_RANGE_WRITE);
                writtenBack = done;
            }
        },
        [&context]() { return context.isCancelled(); });
    m_bytesReceived = m_destination.size();
    if (code == ECANCELED && context.isCancelled()) {
        return XRWStatus::failure(-1, "cannot write '" + m_path +
                                          "': " + context.cancellation()->text());
    }
    if (code != 0) {
        return XRWStatus::fromErrorText(code);
    }
    if (m_bytesReceived < length) {
        return XRWStatus::failure(-1, "cannot read '" + m_source->path() + "': it ended after " +
                                          std::to_string(m_bytesReceived) + " of its " +
                                          std::to_string(length) + " bytes");
    }
    m_streamComplete = true;
    reception.ended = true;
    return XRWStatus();
}

XRWStatus XRWFileSink::receiveDigest(Reception& reception, std::uint64_t length) {
    if (length != XRWFileStreamFormat::m_sha256Size || !m_sourceDigest.empty()) {
        return malformed("a digest out of place");
    }
    std::string payload(XRWFileStreamFormat::m_sha256Size, '\0');
    if (int result = XRWFileStreamFormat::readExact(reception.in, &payload[0], payload.size())) {
        return stopped(reception, result);
    }
    if (payload.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return malformed("a digest that is not hexadecimal");
    }
    m_sourceDigest = payload;
    return XRWStatus();
}

XRWStatus XRWFileSink::receiveEnd(Reception& reception, std::uint64_t length) {
    if (length != m_bytesReceived) {
        return malformed("its size is not what it carried");
    }
    unsigned char extra;
    std::size_t got = 0;
    const int result = XRWFileStreamFormat::readExact(reception.in, &extra, 1, &got);
    if (result < 0) {
        return stopped(reception, result);
    }
    if (got != 0) {
        return malformed("bytes after its end");
    }
    m_streamComplete = true;
    reception.ended = true;
    return XRWStatus();
}

XRWStatus XRWFileSink::syncAndDigest(XRWStreamContext& context) {
    m_digest.clear();
    context.setPhase("syncing");
    const int code = m_destination.sync();
    if (code != 0 || !m_verify || !m_destination.canReadBack()) {
        // Standard output, a device or a FIFO cannot be read back: it is not verified, and
        // says so by having no digest.
        return XRWStatus::fromErrorText(code);
    }
    context.setPhase("verifying");
    XRWSha256 digest;
    const int read = m_destination.readBack(
        [&digest](const void* data, std::size_t size) { digest.update(data, size); });
    if (read != 0) {
        return XRWStatus::fromErrorText(read);
    }
    m_digest = digest.hexDigest();
    return XRWStatus();
}

XRWStatus XRWFileSink::complete(XRWStreamContext& context) {
    const std::string sourcePath = m_source ? m_source->path() : std::string("the source");
    if (!m_streamComplete) {
        return XRWStatus::failure(-1, "cannot receive the data for '" + m_path +
                                          "': the data stream ended early");
    }
    if (m_source && !m_source->sentByDescriptor() && m_source->bytesSent() != m_bytesReceived) {
        return XRWStatus::failure(-1, "'" + m_path + "' received " +
                                          std::to_string(m_bytesReceived) + " of the " +
                                          std::to_string(m_source->bytesSent()) +
                                          " bytes read from '" + sourcePath + "'");
    }
    XRWStatus status = syncAndDigest(context);
    if (!status) {
        return status;
    }
    // The source's digest in this process; without one (a source on another host) the one its
    // stream carried.
    const std::string sourceDigest = m_source ? m_source->digest() : m_sourceDigest;
    const bool compared = m_verify && !m_digest.empty() && !sourceDigest.empty();
    if (compared && sourceDigest != m_digest) {
        return XRWStatus::failure(-1, "verification failed: '" + sourcePath + "' has SHA-256 " +
                                          sourceDigest + ", but '" + m_path + "' holds " +
                                          m_digest);
    }
    status = XRWStatus::fromErrorText(m_destination.commit());
    if (!status) {
        return status;
    }
    m_committed = true;
    m_verified = compared;
    return XRWStatus();
}

} // namespace XRW
