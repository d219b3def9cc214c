// SPDX-License-Identifier: Apache-2.0
// The sink of a Backup haul: the archive file, which appears whole or not at all.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/stream/XRWHaulSink.h"

#include <cstdint>

namespace XRW {

// Parameters: XRWTreeHaulSchemas::archiveSink(). open() opens the destination through
// XRWReplacementFile (a temporary beside the path; "-" is standard output; a FIFO's wait ends
// with the run's cancel or deadline); receive() writes every byte of the stream into it;
// complete() syncs (unless sync=no) and puts it in place; close() discards what was not
// completed, so a failed or cancelled backup leaves the path as it was. results():
// "archive-bytes", once the archive is in place. One per run, on the thread that runs it.
class XRW_TREEHAUL_API XRWTreeArchiveFileSink : public XRWHaulSink {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    XRWStatus complete(XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;
    void close() override;

private:
    XRWReplacementFile m_file;
    std::uint64_t m_bytes = 0;
    bool m_committed = false;
};

} // namespace XRW
