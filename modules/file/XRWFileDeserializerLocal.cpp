// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileDeserializerLocal.h"

#include "modules/file/XRWFileStreamFormat.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace XRW {

namespace {

// The bytes copied by the kernel between two requests to start writing them back.
const std::uint64_t writebackRun = 8u << 20;

} // namespace

XRWFileDeserializerLocal::XRWFileDeserializerLocal(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamDeserializerLocal(provider)
    , m_bytesReceived(0) {}

XRWFileDeserializerLocal::~XRWFileDeserializerLocal() = default;

int XRWFileDeserializerLocal::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                     boost::shared_ptr<XRWHaulSerializerBaseParams>) {
    m_destination.discard();
    m_bytesReceived = 0;
    m_digest.clear();
    std::string error;
    m_fileParams = XRWFileHaulParams::forEndpoint(getParams(), true, &m_strings, &error);
    if (!m_fileParams) {
        setErrorMessage("%s", error.c_str());
        return EINVAL;
    }
    m_fileParams->m_verified = false;
    m_openAttempted = false;
    return 0;
}

int XRWFileDeserializerLocal::open(XRWStreamContext& context) {
    if (m_openAttempted) {
        if (m_openCode != 0) {
            setErrorMessage("%s", m_openText.c_str());
        }
        return m_openCode;
    }
    m_openAttempted = true;
    m_openCode = openDestination(*context.cancellation());
    m_openText = m_openCode != 0 ? getErrorMessage() : "";
    return m_openCode;
}

int XRWFileDeserializerLocal::openDestination(const XRWCancellation& cancellation) {
    if (!m_fileParams) {
        setErrorMessage("the destination was opened before its parameters were given");
        return EINVAL;
    }
    XRWReplacementFile::Options options;
    // A FIFO's open waits for its reader: the cancel and the deadline end that wait.
    options.m_cancellation = &cancellation;
    options.m_preserveSource = m_fileParams->m_preserve;
    options.m_inPlace = m_fileParams->m_inPlace;
    options.m_zeroRunsAsHoles = m_fileParams->m_sparseZeros;
    options.m_noSync = m_fileParams->m_noSync;
    // The paired source in this process has already opened its file: its attributes give a
    // new file its mode and let a copy onto itself be refused before anything is opened for
    // writing. (The stream brings them again; a source elsewhere brings them only there.)
    if (m_source) {
        options.m_source = m_source->attributes();
    }
    int code = m_destination.open(m_fileParams->m_path, options);
    if (code == 0 && m_source) {
        // A regular file as destination takes the data straight from the source's descriptor
        // (extents in the kernel); verifying needs the source's bytes read, so it streams.
        const bool regular =
            m_destination.mode() == XRWReplacementFile::Replacement ||
            (m_destination.mode() == XRWReplacementFile::InPlace && m_destination.canReadBack());
        m_source->offerDirectCopy(regular && m_fileParams->m_kernelCopy &&
                                  !m_fileParams->m_verify && !m_fileParams->m_sparseZeros);
    }
    return code;
}

int XRWFileDeserializerLocal::onFinish() {
    m_destination.discard();
    m_source.reset();
    return 0;
}

int XRWFileDeserializerLocal::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    if (!m_openAttempted) {
        const int opened = open(context);
        if (opened != 0) {
            return opened;
        }
    }
    m_bytesReceived = 0;
    m_streamComplete = false;
    m_sourceDigest.clear();
    if (!m_fileParams || m_destination.mode() == XRWReplacementFile::Closed) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    int code = receiveStream(in, context);
    publishResults();
    if (code > 0) {
        // The destination failed: give its space back now, not when the haul ends.
        m_destination.discard();
    }
    return code;
}

int XRWFileDeserializerLocal::receiveStream(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    const std::string& path = m_fileParams->m_path;
    // An end of stream before the End record is what a source that failed leaves: receive()
    // succeeds, so the run names the source's failure, and complete() refuses the
    // incomplete stream should the source have said it succeeded.
    auto channelFailure = [&path](int result) {
        if (result > 0) {
            return 0;
        }
        setErrorMessage("cannot receive the data for '%s': the data channel failed", path.c_str());
        return -1;
    };
    auto malformed = [&path](const char* what) {
        setErrorMessage("cannot receive the data for '%s': the data stream is malformed (%s)",
                        path.c_str(), what);
        return -1;
    };
    const std::uint64_t total = context.expectedSize();
    XRWPageAlignedBlock block(m_blockSize);
    unsigned char header[XRWFileStreamFormat::m_recordHeaderSize];
    if (int result = XRWFileStreamFormat::readExact(in, header, XRWFileStreamFormat::m_startSize)) {
        return channelFailure(result);
    }
    if (!XRWFileStreamFormat::isStart(header)) {
        return malformed("no stream header");
    }
    bool attributesSeen = false;
    // Data goes from a plain socket or pipe of this host into a regular file in the kernel
    // (splice through a pipe pair), never through the block. The channel end's reads are not
    // buffered, so after a record header the next bytes on the descriptor are its payload.
    // The digest, when asked for, is taken from the destination read back, so it does not
    // need the bytes here.
    XRWStreamDescriptorEnd* descriptorEnd = context.descriptorEnd();
    const int descriptor = descriptorEnd ? descriptorEnd->descriptor() : -1;
    bool inKernel = descriptor >= 0 && m_destination.canReceiveInKernel();
    for (;;) {
        if (int result = XRWFileStreamFormat::readExact(in, header, sizeof header)) {
            return channelFailure(result);
        }
        XRWFileStreamFormat::Kind kind;
        std::uint64_t length = 0;
        XRWFileStreamFormat::parseRecord(header, kind, length);
        switch (kind) {
        case XRWFileStreamFormat::Attributes: {
            if (attributesSeen || m_bytesReceived != 0 ||
                length > XRWFileStreamFormat::m_attributesLimit) {
                return malformed("attributes out of place");
            }
            attributesSeen = true;
            std::string payload(static_cast<std::size_t>(length), '\0');
            if (int result = XRWFileStreamFormat::readExact(in, &payload[0], payload.size())) {
                return channelFailure(result);
            }
            XRWFileAttributes attributes;
            if (!XRWFileStreamFormat::decodeAttributes(payload, attributes)) {
                return malformed("bad attributes");
            }
            if (int code = m_destination.setSource(attributes)) {
                return code;
            }
            break;
        }
        case XRWFileStreamFormat::Data: {
            std::uint64_t left = length;
            while (left > 0 && inKernel) {
                const std::uint64_t step = std::min<std::uint64_t>(left, block.size());
                XRWSplicePipe::Result moved;
                const int code = m_destination.receiveFrom(descriptor, step, moved);
                left -= moved.moved;
                m_bytesReceived += moved.moved;
                m_fileParams->m_bytes = m_bytesReceived;
                if (moved.moved != 0) {
                    context.reportProgress(m_bytesReceived, total);
                }
                if (code != 0) {
                    return code;
                }
                if (moved.inputError != 0) {
                    descriptorEnd->transferFailed();
                    return channelFailure(-1);
                }
                if (moved.inputEnded) {
                    return channelFailure(1);
                }
                if (moved.unsupported) {
                    inKernel = false;
                }
            }
            while (left > 0) {
                std::size_t step =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                if (int result = XRWFileStreamFormat::readExact(in, block.data(), step)) {
                    return channelFailure(result);
                }
                if (int code = m_destination.write(block.data(), step)) {
                    return code;
                }
                left -= step;
                m_bytesReceived += step;
                m_fileParams->m_bytes = m_bytesReceived;
                context.reportProgress(m_bytesReceived, total);
            }
            break;
        }
        case XRWFileStreamFormat::Hole:
            if (int code = m_destination.hole(length)) {
                return code;
            }
            m_bytesReceived += length;
            m_fileParams->m_bytes = m_bytesReceived;
            context.reportProgress(m_bytesReceived, total);
            break;
        case XRWFileStreamFormat::CopyByDescriptor: {
            if (!m_source || !m_source->sentByDescriptor()) {
                return malformed("a copy by descriptor without a source in this process");
            }
            // A destination that will be fsynced is written back as it is copied, as the
            // stream's writes are (XRWReplacementFile::write), so the fsync waits less.
            const bool writeBack = !m_fileParams->m_noSync;
            const int fd = m_destination.descriptor();
            const std::uint64_t start = m_destination.size();
            std::uint64_t writtenBack = 0;
            int code = m_destination.copyFrom(
                m_source->descriptor(),
                [&, total](std::uint64_t done, std::uint64_t) {
                    m_bytesReceived = done;
                    context.reportProgress(done, total);
                    if (writeBack && done - writtenBack >= writebackRun) {
                        // A hint that waits for nothing, so it takes no error away from the
                        // fsync at commit.
                        ::sync_file_range(fd, static_cast<off_t>(start + writtenBack),
                                          static_cast<off_t>(done - writtenBack),
                                          SYNC_FILE_RANGE_WRITE);
                        writtenBack = done;
                    }
                },
                [&context]() { return context.isCancelled(); });
            m_bytesReceived = m_destination.size();
            m_fileParams->m_bytes = m_bytesReceived;
            if (code == ECANCELED && context.isCancelled()) {
                setErrorMessage("cannot write '%s': %s", path.c_str(),
                                context.cancellation()->text().c_str());
                return -1;
            }
            if (code != 0) {
                return code;
            }
            if (m_bytesReceived < length) {
                boost::shared_ptr<XRWFileHaulParams> sourceParams = m_source->fileParams();
                setErrorMessage("cannot read '%s': it ended after %llu of its %llu bytes",
                                sourceParams ? sourceParams->m_path.c_str() : "the source",
                                static_cast<unsigned long long>(m_bytesReceived),
                                static_cast<unsigned long long>(length));
                return -1;
            }
            m_streamComplete = true;
            return 0;
        }
        case XRWFileStreamFormat::Sha256: {
            if (length != XRWFileStreamFormat::m_sha256Size || !m_sourceDigest.empty()) {
                return malformed("a digest out of place");
            }
            std::string payload(XRWFileStreamFormat::m_sha256Size, '\0');
            if (int result = XRWFileStreamFormat::readExact(in, &payload[0], payload.size())) {
                return channelFailure(result);
            }
            if (payload.find_first_not_of("0123456789abcdef") != std::string::npos) {
                return malformed("a digest that is not hexadecimal");
            }
            m_sourceDigest = payload;
            break;
        }
        case XRWFileStreamFormat::End: {
            if (length != m_bytesReceived) {
                return malformed("its size is not what it carried");
            }
            unsigned char extra;
            std::size_t got = 0;
            int result = XRWFileStreamFormat::readExact(in, &extra, 1, &got);
            if (result < 0) {
                return channelFailure(result);
            }
            if (got != 0) {
                return malformed("bytes after its end");
            }
            m_streamComplete = true;
            return 0;
        }
        default:
            return malformed("unknown record");
        }
    }
}

int XRWFileDeserializerLocal::syncAndDigest(XRWStreamContext& context) {
    m_digest.clear();
    context.setPhase("syncing");
    int code = m_destination.sync();
    if (code != 0 || !m_fileParams->m_verify || !m_destination.canReadBack()) {
        // Standard output, a device or a FIFO cannot be read back: it is not verified, and
        // says so by having no digest.
        return code;
    }
    context.setPhase("verifying");
    XRWSha256 digest;
    code = m_destination.readBack(
        [&digest](const void* data, std::size_t size) { digest.update(data, size); });
    if (code == 0) {
        m_digest = digest.hexDigest();
    }
    return code;
}

void XRWFileDeserializerLocal::publishResults() {
    if (m_strings && m_fileParams) {
        m_fileParams->writeResults(*m_strings, true);
    }
}

int XRWFileDeserializerLocal::complete(XRWStreamContext& context) {
    const int code = completeDestination(context);
    publishResults();
    if (m_source) {
        m_source->publishResults();
    }
    return code;
}

int XRWFileDeserializerLocal::completeDestination(XRWStreamContext& context) {
    if (!m_fileParams) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    boost::shared_ptr<XRWFileHaulParams> sourceParams =
        m_source ? m_source->fileParams() : boost::shared_ptr<XRWFileHaulParams>();
    const std::string sourcePath = sourceParams ? sourceParams->m_path : std::string("the source");
    if (!m_streamComplete) {
        setErrorMessage("cannot receive the data for '%s': the data stream ended early",
                        m_fileParams->m_path.c_str());
        return -1;
    }
    if (m_source && m_source->sentByDescriptor() && sourceParams) {
        sourceParams->m_bytes = m_bytesReceived;
    } else if (m_source && m_source->bytesSent() != m_bytesReceived) {
        setErrorMessage("'%s' received %llu of the %llu bytes read from '%s'",
                        m_fileParams->m_path.c_str(),
                        static_cast<unsigned long long>(m_bytesReceived),
                        static_cast<unsigned long long>(m_source->bytesSent()), sourcePath.c_str());
        return -1;
    }
    int code = syncAndDigest(context);
    if (code != 0) {
        return code;
    }
    // The paired source's digest; without one (a source on another host) the one its
    // stream carried.
    const std::string sourceDigest =
        m_source ? (sourceParams && sourceParams->m_verify ? m_source->digest() : std::string())
                 : m_sourceDigest;
    const bool compared = m_fileParams->m_verify && !m_digest.empty() && !sourceDigest.empty();
    if (compared && sourceDigest != m_digest) {
        setErrorMessage("verification failed: '%s' has SHA-256 %s, but '%s' holds %s",
                        sourcePath.c_str(), sourceDigest.c_str(), m_fileParams->m_path.c_str(),
                        m_digest.c_str());
        return -1;
    }
    code = m_destination.commit();
    if (code != 0) {
        return code;
    }
    if (sourceParams) {
        sourceParams->m_digest = m_source->digest();
    }
    m_fileParams->m_digest = m_digest;
    m_fileParams->m_verified = compared;
    return 0;
}

} // namespace XRW
