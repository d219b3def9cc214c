// SPDX-License-Identifier: Apache-2.0
// The sink of a Backup haul: the archive file, which appears whole or not at all.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeParameters.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"

namespace XRW {

// Parameters: XRWTreeHaulSchemas::archiveSink(). onInit opens the destination through
// XRWReplacementFile (a temporary beside the path; "-" is standard output); receive()
// writes every byte of the stream into it; complete() syncs (unless sync=no) and puts it in
// place; onFinish and the destructor discard what was not completed, so a failed or
// cancelled backup leaves the path as it was. Afterwards the record holds "archive-bytes".
class XRW_TREEHAUL_API XRWTreeArchiveFileSink : public XRWStreamDeserializerLocal {
public:
    explicit XRWTreeArchiveFileSink(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                        boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;

protected:
    ~XRWTreeArchiveFileSink() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    XRWTreeParameters m_parameters;
    XRWReplacementFile m_file;
    std::uint64_t m_bytes = 0;
};

} // namespace XRW
