// SPDX-License-Identifier: Apache-2.0
// The sink endpoint of a file haul: receives the bytes and writes them to a file, or to
// standard output, replacing the file only when the whole haul succeeded.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWFileHaulParams.h"
#include "modules/file/XRWReplacementFile.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// An in-process deserializer. init() takes an XRWFileHaulParams record and prepares its
// path with XRWReplacementFile (a temporary file beside a regular or new file, standard
// output for "-", a device or FIFO in place). receive() reads a channel end to its end of
// stream and writes every byte, reporting progress after each block; complete() puts the
// bytes on the disk and takes the digest that the record asks for; commit() puts the file in
// place. finish() discards whatever was not committed, so a failed haul leaves the path as
// it was, and so does the destructor.
//
// Progress goes to the handler set on this endpoint's request (the haul run sets the
// control's progress forwarder there): onProgress(bytes written, expected total or 0).
//
// Reference counted, held through intrusive_ptr; every operation runs on the thread that
// runs the haul.
class XRW_FILEHAUL_API XRWFileDeserializerLocal : public XRWHaulDeserializerPrototype,
                                                  public XRWHaulSerializerBaseLocalPrototype {
public:
    // The most bytes asked of the channel end by one read.
    static const std::size_t m_blockSize = 1 << 20;

    explicit XRWFileDeserializerLocal(intrusive_ptr<XRWAccessProviderPrototype> provider =
                                          intrusive_ptr<XRWAccessProviderPrototype>());

    int init(shared_ptr<XRWConnectionInfo> connectionInfo,
             shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int finish() override;

    shared_ptr<XRWFileHaulParams> fileParams() const { return m_fileParams; }

    // Every result below is 0, or non-zero with the reason in the agent's error text: an
    // errno value for a failure of the destination, the channel's code when reading from it
    // failed (then channelFailed() is true).
    //
    // Writes what arrives on `in` until end of stream; `total` is the expected size for the
    // progress reports (0 when unknown).
    int receive(intrusive_ptr<XRWChannelEndPrototype> in, std::uint64_t total);
    // Syncs the destination and, when the record asks for it, computes the digest of what it
    // holds (read back from the temporary file; for standard output, a device or a FIFO, of
    // the bytes written).
    int complete();
    // Moves the written file into place; afterwards finish() has nothing to discard.
    int commit();

    bool channelFailed() const { return m_channelFailed; }
    std::uint64_t bytesReceived() const { return m_bytesReceived; }
    const std::string& digest() const { return m_digest; }
    // The file being written, for diagnostics and tests.
    const XRWReplacementFile& destination() const { return m_destination; }

protected:
    ~XRWFileDeserializerLocal() override;

private:
    void reportProgress(std::uint64_t done, std::uint64_t total);

    shared_ptr<XRWFileHaulParams> m_fileParams;
    XRWReplacementFile m_destination;
    std::uint64_t m_bytesReceived;
    bool m_channelFailed;
    std::string m_digest;
    std::unique_ptr<XRWSha256> m_streamDigest;
};

} // namespace XRW
