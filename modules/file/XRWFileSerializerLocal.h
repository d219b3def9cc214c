// SPDX-License-Identifier: Apache-2.0
// The source endpoint of a file haul: reads a file, or standard input, and sends its bytes.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWFileHaulParams.h"
#include "xrw/fs/XRWFileAttributes.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <cstdint>
#include <string>

namespace XRW {

// An in-process stream source. init() takes an XRWFileHaulParams record, or a string-keyed
// record of XRWFileHaulParams::sourceSchema() (whose results it fills in); any other record
// fails with the reason in the agent's error text. open() opens its path (standard input for
// "-") and reads its attributes; a file that cannot be opened fails with its errno value. send()
// then writes the stream of XRWFileStreamFormat: the attributes, then for a regular file its data
// extents as data and the gaps between them as holes (so a mostly empty image moves only its data),
// and for a pipe, a terminal or a pseudo file (procfs, sysfs: sizes that are not their content)
// what a read to end of file gives. The bytes are counted, holes included (into the record's
// m_bytes) and, when the record asks for it, digested (holes as zeros). finish() and the
// destructor close the file (never standard input).
//
// A regular file whose bytes are not digested goes into the channel in the kernel when the
// run gives a plain local socket (XRWStreamContext::descriptorEnd()): each run of data is a
// Data record sent with sendfile after what was buffered is flushed (XRWSendFile: SIGPIPE
// is blocked in the data thread for the call and the one a gone reader raised is taken
// back); where the kernel refuses, the bytes go through the block as before.
//
// A source of unknown size (a pipe, a terminal) is read only when it or the run's wake
// descriptor is ready, so a cancelled haul does not wait for input that never comes.
//
// Reference counted, held through intrusive_ptr. create, init and finish run on the thread
// that runs the haul; send() runs on the haul's data thread.
class XRW_FILEHAUL_API XRWFileSerializerLocal : public XRWStreamSerializerLocal {
public:
    // The size of the blocks read from the file and handed to the channel.
    static const std::size_t m_blockSize = 1 << 20;

    explicit XRWFileSerializerLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                        boost::intrusive_ptr<XRWAccessProviderPrototype>());

    // The record given to init(), or empty.
    boost::shared_ptr<XRWFileHaulParams> fileParams() const { return m_fileParams; }
    // Whether the source's size is known (a regular file), as found by init().
    bool sizeKnown() const { return m_sizeKnown; }
    // The size of a regular file as found by init(); 0 when unknown.
    std::uint64_t expectedSize() const override { return m_sizeKnown ? m_expectedSize : 0; }

    // Sends the whole source through `out`. 0, or non-zero with the reason in the error
    // text: an errno value when reading the source failed, -1 when the source ended before
    // the size init() found or writing into the channel failed, or the run was cancelled.
    // Bytes from a source of unknown size are sent whenever it has no more at the moment,
    // not only in whole blocks.
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    // Opens the file (standard input for "-") and reads its attributes, once per run; a
    // FIFO's wait for its writer ends with the run's cancel or deadline. send() opens first
    // when no one did.
    int open(XRWStreamContext& context) override;

    std::uint64_t bytesSent() const { return m_bytesSent; }
    // Called by the paired sink of this process after init(): whether it can copy the data
    // from descriptor() itself (its destination is a regular file, nothing is verified).
    // Then send() sends the attributes and a CopyByDescriptor record only.
    void offerDirectCopy(bool accepted) { m_directCopy = accepted; }
    bool sentByDescriptor() const { return m_sentByDescriptor; }
    int descriptor() const { return m_fd; }
    // The source's attributes as init() read them.
    const XRWFileAttributes& attributes() const { return m_attributes; }
    // The SHA-256 digest of the bytes sent, when the record asked for it and send() succeeded.
    const std::string& digest() const { return m_digest; }
    // Writes the typed record's results, and the digest of what was sent, into the string
    // record given to init() (none: nothing to do). send() calls it; so does the paired sink
    // after it changed the typed record.
    void publishResults();

protected:
    ~XRWFileSerializerLocal() override;

    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    int readParams();
    int openSource(const XRWCancellation& cancellation);
    void closeSource();
    // Waits until the source can be read or the run is cancelled; false when cancelled.
    bool waitReadable(XRWStreamContext& context);
    int sendAll(XRWBufferedChannelEnd& out, XRWStreamContext& context);

    boost::shared_ptr<XRWFileHaulParams> m_fileParams;
    boost::shared_ptr<XRWParameterRecord> m_strings;
    int m_fd;
    bool m_ownsFd;
    bool m_sizeKnown;
    std::uint64_t m_expectedSize;
    std::uint64_t m_bytesSent;
    std::string m_digest;
    XRWFileAttributes m_attributes;
    bool m_directCopy = false;
    bool m_sentByDescriptor = false;
    bool m_openAttempted = false;
    int m_openCode = 0;
    std::string m_openText;
};

} // namespace XRW
