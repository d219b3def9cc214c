// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileDeserializerLocal.h"

#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/runtime/XRWErrorMessage.h"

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
    m_streamDigest.reset();
    m_fileParams = boost::dynamic_pointer_cast<XRWFileHaulParams>(getParams());
    if (!m_fileParams) {
        setErrorMessage("the File destination needs a file-haul parameter record");
        return EINVAL;
    }
    return m_destination.open(m_fileParams->m_path);
}

int XRWFileDeserializerLocal::onFinish() {
    m_destination.discard();
    m_source.reset();
    return 0;
}

int XRWFileDeserializerLocal::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_bytesReceived = 0;
    if (!m_fileParams || m_destination.mode() == XRWReplacementFile::Closed) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    if (m_fileParams->m_verify && m_destination.mode() != XRWReplacementFile::Replacement) {
        m_streamDigest.reset(new XRWSha256());
    }
    const std::uint64_t total = context.expectedSize();
    XRWPageAlignedBlock block(m_blockSize);
    for (;;) {
        unsigned long got = 0;
        if (in.blockedRead(block.data(), block.size(), &got) != 0) {
            setErrorMessage("cannot receive the data for '%s': the data channel failed",
                            m_fileParams->m_path.c_str());
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        int code = m_destination.write(block.data(), got);
        if (code != 0) {
            return code;
        }
        if (m_streamDigest) {
            m_streamDigest->update(block.data(), got);
        }
        m_bytesReceived += got;
        m_fileParams->m_bytes = m_bytesReceived;
        context.reportProgress(m_bytesReceived, total);
    }
}

int XRWFileDeserializerLocal::syncAndDigest(XRWStreamContext& context) {
    m_digest.clear();
    context.setPhase("syncing");
    int code = m_destination.sync();
    if (code != 0 || !m_fileParams->m_verify) {
        return code;
    }
    context.setPhase("verifying");
    if (m_destination.mode() == XRWReplacementFile::Replacement) {
        XRWSha256 digest;
        code = m_destination.readBack(
            [&digest](const void* data, std::size_t size) { digest.update(data, size); });
        if (code == 0) {
            m_digest = digest.hexDigest();
        }
    } else if (m_streamDigest) {
        m_digest = m_streamDigest->hexDigest();
        m_streamDigest.reset();
    } else {
        m_digest = XRWSha256().hexDigest();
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
    if (sourceParams && sourceParams->m_verify && m_fileParams->m_verify &&
        m_source->digest() != m_digest) {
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
    return 0;
}

} // namespace XRW
