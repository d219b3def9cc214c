// SPDX-License-Identifier: Apache-2.0
// The sink of a file haul: receives the bytes and writes them to a file, or to standard
// output, replacing the file only when the whole haul succeeded.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWFileSource.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/stream/XRWHaulSink.h"

#include <cstdint>
#include <string>

namespace XRW {

// Takes the parameters of XRWFileHaulSchemas::destinationSchema(). open() prepares its path
// with XRWReplacementFile (a temporary file beside a regular or new file, standard output for
// "-", a device or FIFO in place; "preserve", "in-place", "sparse-zeros" and "no-sync" choose
// how). When the run's source is a file source of this process (context.localSource()), its
// attributes give a new file its mode and let a copy onto itself be refused before anything
// is written, and a regular destination copies the data from its descriptor in the kernel
// (unless "kernel-copy" is no, or the bytes are verified or turned into holes).
//
// receive() reads the stream of XRWFileStreamFormat to its end, writing data and holes,
// reporting progress (bytes, holes included, against the source's size or 0) after each
// block (Data from a plain local socket into a regular destination moves in the kernel,
// XRWReplacementFile::receiveFrom; through the block otherwise, or once the kernel refuses);
// when the destination fails, its temporary is removed at once. complete() checks that every
// byte read from the source of this process arrived, puts the bytes on the disk, takes the
// digest that "verify" asks for by reading the destination back (a destination that cannot
// be read back gets none and is not verified), compares it with the source's (the local
// source's, or the one its stream carried) and puts the file in place. close() discards
// whatever was not completed, so a failed or cancelled haul leaves the path as it was.
//
// A failure carries an errno value for a failure of the destination, -1 for a failure of the
// data channel, a short transfer or differing digests. results(): "bytes" (written, holes
// included), "verified" ("yes" when the destination was read back and matched the source's
// digest, else "no") and, once the file is in place after a read back, "digest".
//
// One per run; every step on the thread that runs the haul.
class XRW_FILEHAUL_API XRWFileSink : public XRWHaulSink {
public:
    // The most bytes asked of the channel end by one read.
    static const std::size_t m_blockSize = 1 << 20;

    XRWFileSink();
    ~XRWFileSink() override;

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    XRWStatus complete(XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;
    void close() override;

private:
    struct Reception;

    XRWStatus receiveStream(XRWChannelEndPrototype& in, XRWStreamContext& context);
    // A transfer on the channel that did not give every byte asked for: the end of the stream
    // (success: the run names the source's failure, and complete() refuses the incomplete
    // stream) or a failed channel.
    XRWStatus stopped(Reception& reception, int result);
    XRWStatus malformed(const char* what) const;
    // One record each, after its header.
    XRWStatus receiveAttributes(Reception& reception, std::uint64_t length);
    XRWStatus receiveData(Reception& reception, std::uint64_t length);
    XRWStatus receiveHole(Reception& reception, std::uint64_t length);
    XRWStatus receiveCopy(Reception& reception, std::uint64_t length);
    XRWStatus receiveDigest(Reception& reception, std::uint64_t length);
    XRWStatus receiveEnd(Reception& reception, std::uint64_t length);
    // Syncs the destination and takes its digest when "verify" asks for it.
    XRWStatus syncAndDigest(XRWStreamContext& context);

    std::string m_path;
    bool m_verify = false;
    bool m_noSync = false;
    XRWFileSource* m_source = nullptr; // the run's source when it runs in this process
    XRWReplacementFile m_destination;
    std::uint64_t m_bytesReceived = 0;
    bool m_streamComplete = false; // the End record arrived
    std::string m_sourceDigest;    // what the Sha256 record carried
    std::string m_digest;          // the destination's, read back
    bool m_committed = false;
    bool m_verified = false;
};

} // namespace XRW
