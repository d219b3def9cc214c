// SPDX-License-Identifier: Apache-2.0
// The source endpoint of a disk haul: reads an image (through qemu-nbd) or a block device
// and sends its data and zero runs.
#pragma once

#include "modules/disk/XRWDiskBlockDevice.h"
#include "modules/disk/XRWDiskExport.h"
#include "modules/disk/XRWDiskNbdClient.h"
#include "modules/disk/XRWDiskNbdServer.h"
#include "modules/disk/XRWDiskSourceOptions.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/stream/XRWStreamSource.h"

#include <cstdint>
#include <map>
#include <string>

namespace XRW {

// Lifecycle (each step on the thread that runs the haul unless said otherwise):
//   open(options, cancellation)  checks and opens what is read. An image is opened by the
//       caller's path, checked by XRWDiskImageInfo (format given, no backing or other file,
//       size limit) and served read-only by a qemu-nbd child; its allocation is walked once
//       so expectedSize() is the bytes of data to move. A device is opened read-only after
//       XRWDiskBlockDevice's checks (consistency refuse); every byte of it counts as data.
//   expectedSize()               as above, known after open.
//   send(out, context)           on the haul's data thread: the XRWDiskStreamFormat stream.
//       An image's holes and zero extents go as Zero records without being read; a device's
//       runs of zeros (m_zeroRunSize and longer, aligned) go as Zero records after being read.
//       Progress reports count data bytes read and handed to the channel, against
//       expectedSize(). Cancellation kills the qemu-nbd child, so a blocked read fails at once.
//   results(out)                 "bytes" (data bytes sent), "data-bytes" (the data bytes
//       expected, as expectedSize()), "virtual-size", and "digest" (hexadecimal) when taken.
//   close()                      always: ends qemu-nbd, removes its socket directory, closes.
class XRW_DISK_API XRWDiskSource : public XRWStreamSource {
public:
    // The unit a device is read and tested for zeros in.
    enum : std::size_t { m_readSize = 4u << 20, m_zeroRunSize = 64u << 10 };

    XRWDiskSource();
    ~XRWDiskSource() override;

    XRWStatus open(const XRWDiskSourceOptions& options, XRWCancellation& cancellation);
    std::uint64_t expectedSize() const override { return m_dataBytes; }
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void results(std::map<std::string, std::string>& out) const;
    void close();

    std::uint64_t virtualSize() const { return m_virtualSize; }
    // The pid of the qemu-nbd child while it runs (-1 for none).
    pid_t serverPid() const { return m_server.pid(); }

private:
    XRWStatus openImage(XRWCancellation& cancellation);
    XRWStatus openDevice();
    int sendImage(XRWBufferedChannelEnd& out, XRWStreamContext& context);
    int sendDevice(XRWBufferedChannelEnd& out, XRWStreamContext& context);
    int fail(const std::string& text, int code = -1);

    XRWDiskSourceOptions m_options;
    XRWDescriptor m_image;
    XRWDiskNbdServer m_server;
    XRWDiskNbdClient m_client;
    XRWDiskBlockDevice m_device;
    std::uint64_t m_virtualSize = 0;
    std::uint64_t m_dataBytes = 0;
    std::uint64_t m_sentData = 0;
    std::uint64_t m_covered = 0;
    std::string m_digest;
    bool m_open = false;
};

} // namespace XRW
