// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileDeserializerLocal.h"

#include "modules/file/XRWFileKernelCopy.h"
#include "modules/file/XRWFileStreamFormat.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <algorithm>
#include <cerrno>

namespace XRW {

XRWFileDeserializerLocal::XRWFileDeserializerLocal(
    intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamDeserializerLocal(provider)
    , m_bytesReceived(0) {}

XRWFileDeserializerLocal::~XRWFileDeserializerLocal() = default;

int XRWFileDeserializerLocal::onInit(shared_ptr<XRWConnectionInfo>,
                                     shared_ptr<XRWHaulSerializerBaseParams>) {
    m_destination.discard();
    m_bytesReceived = 0;
    m_digest.clear();
    m_kernelCopy = false;
    m_fileParams = boost::dynamic_pointer_cast<XRWFileHaulParams>(getParams());
    if (!m_fileParams) {
        setErrorMessage("the File destination needs a file-haul parameter record");
        return EINVAL;
    }
    m_fileParams->m_verified = false;
    XRWReplacementFile::Options options;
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
    m_kernelCopy = code == 0 && m_source &&
                   XRWFileKernelCopy::applies(*m_source, *m_fileParams, m_destination);
    if (m_kernelCopy) {
        m_source->leaveDataToSink();
    }
    return code;
}

int XRWFileDeserializerLocal::onFinish() {
    m_destination.discard();
    m_source.reset();
    return 0;
}

int XRWFileDeserializerLocal::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_bytesReceived = 0;
    m_streamComplete = false;
    if (!m_fileParams || m_destination.mode() == XRWReplacementFile::Closed) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    int code = m_kernelCopy ? receiveByKernelCopy(in, context) : receiveStream(in, context);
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
        case XRWFileStreamFormat::Data:
            for (std::uint64_t left = length; left > 0;) {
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
        case XRWFileStreamFormat::Hole:
            if (int code = m_destination.hole(length)) {
                return code;
            }
            m_bytesReceived += length;
            m_fileParams->m_bytes = m_bytesReceived;
            context.reportProgress(m_bytesReceived, total);
            break;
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

int XRWFileDeserializerLocal::receiveByKernelCopy(XRWChannelEndPrototype& in,
                                                  XRWStreamContext& context) {
    std::uint64_t copied = 0;
    int code = XRWFileKernelCopy::copy(m_source->descriptor(), m_source->expectedSize(),
                                       m_source->fileParams()->m_path, m_destination, context,
                                       !m_fileParams->m_noSync, copied);
    m_bytesReceived = copied;
    m_fileParams->m_bytes = copied;
    if (code != 0) {
        return code;
    }
    code = XRWFileKernelCopy::awaitEnd(in, m_fileParams->m_path);
    m_streamComplete = code == 0;
    return code;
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

int XRWFileDeserializerLocal::complete(XRWStreamContext& context) {
    if (!m_fileParams) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    shared_ptr<XRWFileHaulParams> sourceParams =
        m_source ? m_source->fileParams() : shared_ptr<XRWFileHaulParams>();
    const std::string sourcePath = sourceParams ? sourceParams->m_path : std::string("the source");
    if (m_kernelCopy && m_streamComplete) {
        // The source sent nothing: its count and digest are those of what the sink copied.
        std::string sourceDigest;
        if (sourceParams && sourceParams->m_verify) {
            if (int code = XRWFileKernelCopy::digest(m_source->descriptor(), m_bytesReceived,
                                                     sourcePath, sourceDigest)) {
                return code;
            }
        }
        m_source->takeSinkCopy(m_bytesReceived, sourceDigest);
    }
    if (!m_streamComplete) {
        setErrorMessage("cannot receive the data for '%s': the data stream ended early",
                        m_fileParams->m_path.c_str());
        return -1;
    }
    if (m_source && m_source->bytesSent() != m_bytesReceived) {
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
    const bool compared =
        sourceParams && sourceParams->m_verify && m_fileParams->m_verify && !m_digest.empty();
    if (compared && m_source->digest() != m_digest) {
        setErrorMessage("verification failed: '%s' has SHA-256 %s, but '%s' holds %s",
                        sourcePath.c_str(), m_source->digest().c_str(),
                        m_fileParams->m_path.c_str(), m_digest.c_str());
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
