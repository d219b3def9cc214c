// SPDX-License-Identifier: Apache-2.0
// The source of a file haul: reads a file, or standard input, and sends its bytes.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/fs/XRWFileAttributes.h"
#include "xrw/stream/XRWHaulSource.h"

#include <cstdint>
#include <string>

namespace XRW {

// Takes the parameters of XRWFileHaulSchemas::sourceSchema(). open() opens its path
// (standard input for "-"; a FIFO's wait for its writer ends with the run's cancel or
// deadline) and reads its attributes; a file that cannot be opened fails with its errno value.
// send() then writes the stream of XRWFileStreamFormat: the attributes, then for a regular
// file its data extents as data and the gaps between them as holes (so a mostly empty image
// moves only its data), and for a pipe, a terminal or a pseudo file (procfs, sysfs: sizes that
// are not their content) what a read to end of file gives. The bytes are counted, holes
// included, and with "verify" digested (holes as zeros). close() closes the file (never
// standard input).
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
// results(): "bytes" (read, holes included) and, after a verified send, "digest".
//
// One per run; open, results and close on the thread that runs the haul, send on the haul's
// data thread. The members for the sink of the same process (below) are called from its
// open and complete, which never overlap send.
class XRW_FILEHAUL_API XRWFileSource : public XRWHaulSource {
public:
    // The size of the blocks read from the file and handed to the channel.
    static const std::size_t m_blockSize = 1 << 20;

    XRWFileSource();
    ~XRWFileSource() override;

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    // The size of a regular file as open() found it; 0 when unknown.
    std::uint64_t expectedSize() const override { return m_sizeKnown ? m_expectedSize : 0; }
    // Sends the whole source through `out`. A failure carries an errno value when reading the
    // source failed, -1 when the source ended before the size open() found, writing into the
    // channel failed, or the run was cancelled. Bytes from a source of unknown size are sent
    // whenever it has no more at the moment, not only in whole blocks.
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;
    void close() override;

    // The path given ("-" for standard input).
    const std::string& path() const { return m_path; }
    std::uint64_t bytesSent() const { return m_bytesSent; }
    // Called by the sink of this process from its open(): whether it copies the data from
    // descriptor() itself (its destination is a regular file, nothing is verified). Then
    // send() sends the attributes and a CopyByDescriptor record only.
    void offerDirectCopy(bool accepted) { m_directCopy = accepted; }
    bool sentByDescriptor() const { return m_sentByDescriptor; }
    int descriptor() const { return m_fd; }
    // The source's attributes as open() read them.
    const XRWFileAttributes& attributes() const { return m_attributes; }
    // The SHA-256 digest of the bytes sent, when "verify" was given and send() succeeded.
    const std::string& digest() const { return m_digest; }

private:
    struct Transfer;

    XRWStatus channelFailure() const;
    XRWStatus readFailure(int error) const;
    XRWStatus cancelled(const XRWStreamContext& context) const;
    XRWStatus endedEarly() const;
    // Waits until the source can be read or the run is cancelled; false when cancelled.
    bool waitReadable(XRWStreamContext& context);

    // The parts of send(): the stream's start and the attributes; a CopyByDescriptor record;
    // a regular file's extents and holes; what reads of a pipe give; the digest and End.
    XRWStatus sendAttributes(Transfer& transfer);
    XRWStatus sendCopyByDescriptor(Transfer& transfer);
    XRWStatus sendRegularFile(Transfer& transfer);
    XRWStatus sendReadable(Transfer& transfer);
    XRWStatus sendEnd(Transfer& transfer);
    // One extent's bytes from `position` to `end` (in the kernel while it can, then through
    // the block); *ended when the file ended before `end`.
    XRWStatus sendExtent(Transfer& transfer, std::uint64_t& position, std::uint64_t end,
                         bool* ended);
    // `want` bytes at `position` as one Data record through the channel's descriptor; `got`
    // receives how many the file gave (fewer: it ended there).
    XRWStatus sendRun(Transfer& transfer, std::uint64_t position, std::uint64_t want,
                      std::uint64_t& got);
    // Reads from `position` up to `end` (or the file's end) through the block as Data records;
    // *ended when a read gave nothing before `end`.
    XRWStatus sendRead(Transfer& transfer, std::uint64_t& position, std::uint64_t end, bool* ended);
    bool sendData(Transfer& transfer, std::size_t size);
    bool sendHole(Transfer& transfer, std::uint64_t length);

    std::string m_path;
    bool m_verify = false;
    int m_fd = -1;
    bool m_ownsFd = false;
    bool m_sizeKnown = false;
    std::uint64_t m_expectedSize = 0;
    std::uint64_t m_bytesSent = 0;
    std::string m_digest;
    XRWFileAttributes m_attributes;
    bool m_directCopy = false;
    bool m_sentByDescriptor = false;
};

} // namespace XRW
