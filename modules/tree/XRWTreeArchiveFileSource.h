// SPDX-License-Identifier: Apache-2.0
// The source of a Restore or SelectiveRestore haul: an archive file (or standard input),
// sent as it is.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "xrw/stream/XRWHaulSource.h"

#include <cstdint>
#include <string>

namespace XRW {

// Parameters: XRWTreeHaulSchemas::archiveSource(). open() opens the file (a FIFO's open ends
// with the run's cancel or deadline) and refuses a directory; expectedSize() is its size when
// it is a regular file; send() copies it into the channel, reporting progress against that
// size and honouring cancellation between blocks (and while waiting on a pipe); close()
// closes it. One per run; send on the haul's data thread, every other step on the thread
// that runs it.
class XRW_TREEHAUL_API XRWTreeArchiveFileSource : public XRWHaulSource {
public:
    ~XRWTreeArchiveFileSource() override;

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    std::uint64_t expectedSize() const override { return m_size; }
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void close() override;

private:
    // Waits for bytes on a descriptor that is not a regular file, or the run's end: true
    // when there may be some to read.
    bool awaitBytes(int wake) const;
    // "cannot read the archive PATH: WHY".
    std::string readText(const std::string& why) const;

    std::string m_path;
    int m_fd = -1;
    bool m_ownsFd = false;
    std::uint64_t m_size = 0;
};

} // namespace XRW
