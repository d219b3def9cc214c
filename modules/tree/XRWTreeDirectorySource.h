// SPDX-License-Identifier: Apache-2.0
// The source of a Backup haul: a directory tree, sent as a tar archive.
#pragma once

#include "modules/tree/XRWTreeArchiveWriter.h"
#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeOutcome.h"
#include "xrw/stream/XRWHaulSource.h"

namespace XRW {

// Parameters: XRWTreeHaulSchemas::directorySource(). open() refuses a path that is not a
// directory it can open, before any byte moves. send() runs XRWTreeArchiveWriter over the
// tree, writing the archive into the haul's channel, with the run's cancellation and
// progress (bytes of file content, the total from a first scan). results(): "entries",
// "bytes" (file content read) and "warnings" (one a line; each also logged at level 2).
// One per run; send on the haul's data thread, every other step on the thread that runs it.
class XRW_TREEHAUL_API XRWTreeDirectorySource : public XRWHaulSource {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;

private:
    XRWTreeArchiveWriter::Options m_options;
    XRWTreeOutcome m_outcome;
};

} // namespace XRW
