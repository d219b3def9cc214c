// SPDX-License-Identifier: Apache-2.0
// The sink endpoint of a disk haul: writes a new image (through qemu-img and qemu-nbd) or a
// block device from the stream of XRWDiskSource.
#pragma once

#include "modules/disk/XRWDiskBlockDevice.h"
#include "modules/disk/XRWDiskExport.h"
#include "modules/disk/XRWDiskNbdClient.h"
#include "modules/disk/XRWDiskNbdServer.h"
#include "modules/disk/XRWDiskSinkOptions.h"
#include "modules/disk/XRWDiskStreamFormat.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/stream/XRWStreamSink.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace XRW {

// Lifecycle (every step on the thread that runs the haul):
//   open(options, cancellation)  checks the options. An image: a supported format and image
//       options (qemu-img create's, see XRWDiskSinkOptions), and a hidden temporary beside
//       the final path (XRWReplacementFile, named, kept in XRWCleanupRegistry). A device: a
//       block device that nothing uses (XRWDiskBlockDevice, opened with O_EXCL).
//   receive(in, context)         reads the stream. Before the first byte is written it
//       refuses a disk larger than m_maxVirtualSize, a device smaller than the disk, and an
//       image whose data would not fit in the file system's free space (as far as the
//       format's layout is known: never for a compressed streamOptimized vmdk). An image is
//       made with "qemu-img create -f FORMAT -o ... /dev/fd/3 SIZE" on the temporary and
//       written through a writable qemu-nbd child; Zero records are skipped there (a new
//       image reads as zeros). A device gets pwrite for data and BLKZEROOUT for zero runs.
//       Progress counts bytes whose write completed, against the source's data bytes.
//   complete(context)            flushes (an image: every NBD completion checked, then qemu-nbd
//       must end cleanly; a device: fsync), verifies when asked (reads back what was
//       written and compares XRWDiskContentDigest with the source's), and puts an image in
//       place (fsync, rename). Nothing is renamed before all of that succeeded.
//   results(out)                 "bytes" (data bytes written), "virtual-size", "path",
//       "verified" ("yes" when compared).
//   close()                      always: kills qemu-nbd, removes a temporary image not put in
//       place, closes the device.
class XRW_DISK_API XRWDiskSink : public XRWStreamSink {
public:
    XRWDiskSink();
    ~XRWDiskSink() override;

    XRWStatus open(const XRWDiskSinkOptions& options, XRWCancellation& cancellation);
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;
    void results(std::map<std::string, std::string>& out) const;
    void close();

    // The temporary image's name in the destination's directory ("" for a device).
    const std::string& temporaryName() const { return m_file.temporaryName(); }
    pid_t serverPid() const { return m_server.pid(); }

    // The "-o" value for qemu-img create from `options` ("" when none), or a failure for a
    // value qemu must not see (a comma, an unknown preallocation, a subformat that would
    // make more than one file).
    static XRWStatus createOptions(const XRWDiskSinkOptions& options, std::string& out);

private:
    int fail(const std::string& text, int code = -1);
    XRWStatus prepare(std::uint64_t virtualSize, std::uint64_t dataBytes,
                      XRWStreamContext& context);
    XRWStatus verify(XRWStreamContext& context);
    // The steps of receive(): the disk's size (then the destination is prepared for it), the
    // records to the end, and what a Zero and a Data record write.
    int receiveInfo(XRWChannelEndPrototype& in, XRWStreamContext& context);
    int receiveRecords(XRWChannelEndPrototype& in, XRWStreamContext& context);
    int writeZeros(const XRWDiskStreamFormat::Record& record);
    int writeData(XRWChannelEndPrototype& in, const XRWDiskStreamFormat::Record& record,
                  char* block, std::uint64_t position);

    XRWDiskSinkOptions m_options;
    boost::intrusive_ptr<XRWCancellation> m_cancellation;
    XRWReplacementFile m_file;
    XRWDiskNbdServer m_server;
    XRWDiskNbdClient m_client;
    XRWDiskBlockDevice m_device;
    std::uint64_t m_virtualSize = 0;
    std::uint64_t m_dataBytes = 0;
    std::uint64_t m_written = 0;
    std::string m_sourceDigest;
    bool m_received = false;
    bool m_verified = false;
    bool m_open = false;
};

} // namespace XRW
