// SPDX-License-Identifier: Apache-2.0
// The source endpoint of a file haul: reads a file, or standard input, and sends its bytes.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWFileHaulParams.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"

#include <cstdint>
#include <string>

namespace XRW {

// An in-process serializer. init() takes an XRWFileHaulParams record and opens its path
// (standard input for "-"); any other record, or a file that cannot be opened, fails with
// the reason in the agent's error text. send() then reads the file to its end in blocks of
// a fixed size, writing them through a buffered channel end, and flushes it; the bytes read
// are counted and, when the record asks for it, digested. finish() closes the file (never
// standard input).
//
// Reference counted, held through intrusive_ptr. The request operations (create, init,
// finish) run on the thread that runs the haul; send() may run on another thread, while
// no other operation of this endpoint runs.
class XRW_FILEHAUL_API XRWFileSerializerLocal : public XRWHaulSerializerPrototype,
                                                public XRWHaulSerializerBaseLocalPrototype {
public:
    // The size of the blocks read from the file and handed to the channel.
    static const std::size_t m_blockSize = 1 << 20;

    explicit XRWFileSerializerLocal(intrusive_ptr<XRWAccessProviderPrototype> provider =
                                        intrusive_ptr<XRWAccessProviderPrototype>());

    int init(shared_ptr<XRWConnectionInfo> connectionInfo,
             shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int finish() override;

    // The record given to init(), or empty.
    shared_ptr<XRWFileHaulParams> fileParams() const { return m_fileParams; }
    // Whether the source's size is known (a regular file) and that size, as found by init().
    bool sizeKnown() const { return m_sizeKnown; }
    std::uint64_t expectedSize() const { return m_expectedSize; }

    // Sends the whole source through `out` and flushes it. 0, or non-zero with the reason in
    // the agent's error text of the calling thread: an errno value when reading the source
    // failed, or -1 when the source ended before the size init() found or writing into the
    // channel failed (then channelFailed() is true). Bytes from a source of unknown size (a
    // pipe) are sent whenever it has no more at the moment, not only in whole blocks.
    int send(XRWBufferedChannelEnd& out);

    bool channelFailed() const { return m_channelFailed; }
    std::uint64_t bytesSent() const { return m_bytesSent; }
    // The SHA-256 digest of the bytes sent, when the record asked for it and send() succeeded.
    const std::string& digest() const { return m_digest; }

protected:
    ~XRWFileSerializerLocal() override;

private:
    int openSource();
    void closeSource();
    // Records a failed write into the channel; returns -1.
    int channelFailure(const std::string& path);

    shared_ptr<XRWFileHaulParams> m_fileParams;
    int m_fd;
    bool m_ownsFd;
    bool m_sizeKnown;
    std::uint64_t m_expectedSize;
    std::uint64_t m_bytesSent;
    bool m_channelFailed;
    std::string m_digest;
};

} // namespace XRW
