// SPDX-License-Identifier: Apache-2.0
// The sink of a Restore or SelectiveRestore haul: the directory the archive is restored
// into, which appears only when the whole restore succeeded.
#pragma once

#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeOutcome.h"
#include "xrw/stream/XRWHaulSink.h"

#include <memory>

namespace XRW {

// Parameters: XRWTreeHaulSchemas::directorySink(selective). open() refuses an empty
// selection and special=yes for anyone but root. receive() runs XRWTreeArchiveExtractor over
// the stream into a staging directory (or the empty target, in-place=yes) with the run's
// cancellation, and reads no further than the end of the archive (it then says
// setRestNotWanted()); complete() renames it into place; close() removes what was not
// completed. results(), once the restore is in place: "entries", "bytes" (file content
// written) and "warnings" (one a line; each also logged at level 2). One per run, on the
// thread that runs it.
class XRW_TREEHAUL_API XRWTreeDirectorySink : public XRWHaulSink {
public:
    explicit XRWTreeDirectorySink(bool selective);
    ~XRWTreeDirectorySink() override;

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    XRWStatus complete(XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;
    void close() override;

private:
    const bool m_selective;
    XRWTreeArchiveExtractor::Options m_options;
    std::unique_ptr<XRWTreeArchiveExtractor> m_extractor;
    bool m_committed = false;
    XRWTreeOutcome m_outcome;
};

} // namespace XRW
