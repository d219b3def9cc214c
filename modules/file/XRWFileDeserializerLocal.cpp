// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileDeserializerLocal.h"

#include "modules/file/XRWPageAlignedBlock.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <cerrno>
#include <cstring>

namespace XRW {

XRWFileDeserializerLocal::XRWFileDeserializerLocal(
    intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWHaulSerializerBaseLocalPrototype(provider)
    , m_bytesReceived(0)
    , m_channelFailed(false) {}

XRWFileDeserializerLocal::~XRWFileDeserializerLocal() = default;

int XRWFileDeserializerLocal::init(shared_ptr<XRWConnectionInfo> connectionInfo,
                                   shared_ptr<XRWHaulSerializerBaseParams> params) {
    beginCommand();
    int code = XRWHaulSerializerBasePrototype::init(connectionInfo, params);
    if (code == 0) {
        m_destination.discard();
        m_bytesReceived = 0;
        m_channelFailed = false;
        m_digest.clear();
        m_streamDigest.reset();
        m_fileParams = boost::dynamic_pointer_cast<XRWFileHaulParams>(getParams());
        if (!m_fileParams) {
            setErrorMessage("the File destination needs a file-haul parameter record");
            code = EINVAL;
        } else {
            code = m_destination.open(m_fileParams->m_path);
        }
    }
    return endCommand(XRWRequestErrorData(code, code == 0 ? "" : getErrorMessage()));
}

int XRWFileDeserializerLocal::finish() {
    beginCommand();
    m_destination.discard();
    int code = XRWHaulSerializerBasePrototype::finish();
    return endCommand(XRWRequestErrorData(code, ""));
}

void XRWFileDeserializerLocal::reportProgress(std::uint64_t done, std::uint64_t total) {
    intrusive_ptr<XRWRequestHandlerPrototype> handler = getContext()->m_handler;
    if (handler) {
        handler->onProgress(done, total);
    }
}

int XRWFileDeserializerLocal::receive(intrusive_ptr<XRWChannelEndPrototype> in,
                                      std::uint64_t total) {
    m_bytesReceived = 0;
    m_channelFailed = false;
    if (!m_fileParams || m_destination.mode() == XRWReplacementFile::Closed) {
        setErrorMessage("the File destination was not opened");
        return EBADF;
    }
    if (!in) {
        m_channelFailed = true;
        setErrorMessage("cannot receive the data for '%s': no data channel",
                        m_fileParams->m_path.c_str());
        return -1;
    }
    if (m_fileParams->m_verify && m_destination.mode() != XRWReplacementFile::Replacement) {
        m_streamDigest.reset(new XRWSha256());
    }
    XRWPageAlignedBlock block(m_blockSize);
    for (;;) {
        unsigned long got = 0;
        int code = in->blockedRead(block.data(), block.size(), &got);
        if (code != 0) {
            int error = errno;
            m_channelFailed = true;
            setErrorMessage("cannot receive the data for '%s': the data channel failed (%s)",
                            m_fileParams->m_path.c_str(), std::strerror(error));
            return code;
        }
        if (got == 0) {
            return 0;
        }
        code = m_destination.write(block.data(), got);
        if (code != 0) {
            return code;
        }
        if (m_streamDigest) {
            m_streamDigest->update(block.data(), got);
        }
        m_bytesReceived += got;
        reportProgress(m_bytesReceived, total);
    }
}

int XRWFileDeserializerLocal::complete() {
    m_digest.clear();
    int code = m_destination.sync();
    if (code != 0 || !m_fileParams || !m_fileParams->m_verify) {
        return code;
    }
    if (m_destination.mode() == XRWReplacementFile::Replacement) {
        XRWSha256 digest;
        code = m_destination.readBack(digest);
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

int XRWFileDeserializerLocal::commit() {
    return m_destination.commit();
}

} // namespace XRW
