// SPDX-License-Identifier: Apache-2.0
// The sink of a Restore or SelectiveRestore haul: the directory the archive is restored
// into, which appears only when the whole restore succeeded.
#pragma once

#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeParameters.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"

#include <memory>

namespace XRW {

// Parameters: XRWTreeHaulSchemas::directorySink(selective). receive() runs
// XRWTreeArchiveExtractor over the stream into a staging directory (or the empty target,
// in-place=yes) with the run's cancellation; complete() renames it into place; onFinish and
// the destructor remove what was not completed. Afterwards the record holds "entries",
// "bytes" (file content written) and "warnings" (one a line; each also logged at level 2).
class XRW_TREEHAUL_API XRWTreeDirectorySink : public XRWStreamDeserializerLocal {
public:
    explicit XRWTreeDirectorySink(bool selective,
                                  boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                      boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;

protected:
    ~XRWTreeDirectorySink() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    const bool m_selective;
    XRWTreeParameters m_parameters;
    XRWTreeArchiveExtractor::Options m_options;
    std::unique_ptr<XRWTreeArchiveExtractor> m_extractor;
};

} // namespace XRW
