// SPDX-License-Identifier: Apache-2.0
// The sink endpoint of a file haul: receives the bytes and writes them to a file, or to
// standard output, replacing the file only when the whole haul succeeded.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWFileHaulParams.h"
#include "modules/file/XRWFileSerializerLocal.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// An in-process stream sink. init() takes an XRWFileHaulParams record, or a string-keyed
// record of XRWFileHaulParams::destinationSchema() (whose results receive() and complete()
// fill in, and the paired source's too), and prepares its path
// with XRWReplacementFile (a temporary file beside a regular or new file, standard output
// for "-", a device or FIFO in place; the record's m_preserve, m_inPlace, m_sparseZeros and
// m_noSync choose how), with the paired source's attributes, so a copy onto itself is
// refused before anything is written. receive() reads the stream of XRWFileStreamFormat to
// its end, writing data and holes, reporting progress (bytes, holes included, against the
// source's size or 0) after each block (Data from a plain local socket into a regular
// destination moves in the kernel, XRWReplacementFile::receiveFrom; through the block
// otherwise, or once the kernel refuses); when the destination fails, its temporary is
// removed at once. complete() checks that every byte read from the paired source arrived,
// puts the bytes on the disk, takes the digest that the record asks for by reading the
// destination back (a destination that cannot be read back gets none and is not verified),
// compares it with the source's, puts the file in place and fills both records' m_digest
// and m_verified. finish() discards whatever was not completed, so a failed or cancelled
// haul leaves the path as it was, and so does the destructor.
//
// Every result is 0, or non-zero with the reason in the agent's error text: an errno value
// for a failure of the destination, -1 for a failure of the data channel, a short transfer
// or differing digests.
//
// Reference counted, held through intrusive_ptr; every operation runs on the thread that
// runs the haul.
class XRW_FILEHAUL_API XRWFileDeserializerLocal : public XRWStreamDeserializerLocal {
public:
    // The most bytes asked of the channel end by one read.
    static const std::size_t m_blockSize = 1 << 20;

    explicit XRWFileDeserializerLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                          boost::intrusive_ptr<XRWAccessProviderPrototype>());

    boost::shared_ptr<XRWFileHaulParams> fileParams() const { return m_fileParams; }

    // The source of this run, whose byte count and digest complete() checks against; set by
    // the File control when it makes the endpoints, dropped by finish(). Without one,
    // complete() checks nothing against a source.
    void pairWith(boost::intrusive_ptr<XRWFileSerializerLocal> source) {
        m_source = std::move(source);
    }

    // Opens the destination (a temporary beside it, or the file itself where it is written in
    // place), once per run, after the source opened; a FIFO's wait for its reader ends with
    // the run's cancel or deadline. receive() opens first when no one did.
    int open(XRWStreamContext& context) override;
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;

    std::uint64_t bytesReceived() const { return m_bytesReceived; }
    const std::string& digest() const { return m_digest; }

protected:
    ~XRWFileDeserializerLocal() override;

    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    // complete() but for writing the results into the string records.
    int completeDestination(XRWStreamContext& context);
    void publishResults();
    // Syncs the destination and takes its digest when the record asks for it.
    int syncAndDigest(XRWStreamContext& context);
    // Reads the stream of XRWFileStreamFormat into the destination.
    int openDestination(const XRWCancellation& cancellation);
    int receiveStream(XRWChannelEndPrototype& in, XRWStreamContext& context);

    boost::shared_ptr<XRWFileHaulParams> m_fileParams;
    boost::shared_ptr<XRWParameterRecord> m_strings;
    boost::intrusive_ptr<XRWFileSerializerLocal> m_source;
    XRWReplacementFile m_destination;
    std::uint64_t m_bytesReceived;
    bool m_streamComplete = false; // the End record arrived
    bool m_openAttempted = false;
    int m_openCode = 0;
    std::string m_openText;
    std::string m_sourceDigest; // what the Sha256 record carried
    std::string m_digest;
};

} // namespace XRW
