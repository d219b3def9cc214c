// SPDX-License-Identifier: Apache-2.0
// The source of a Backup haul: a directory tree, sent as a tar archive.
#pragma once

#include "modules/tree/XRWTreeArchiveWriter.h"
#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeParameters.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

namespace XRW {

// Parameters: XRWTreeHaulSchemas::directorySource(). send() runs XRWTreeArchiveWriter over
// the tree, writing the archive into the haul's channel, with the run's cancellation and
// progress (bytes of file content, the total from a first scan). Afterwards the record
// holds "entries", "bytes" (file content read) and "warnings" (one a line; each also
// logged at level 2). Lifecycle as XRWStreamSerializerLocal.
class XRW_TREEHAUL_API XRWTreeDirectorySource : public XRWStreamSerializerLocal {
public:
    explicit XRWTreeDirectorySource(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                        boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;

protected:
    ~XRWTreeDirectorySource() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;

private:
    XRWTreeParameters m_parameters;
    XRWTreeArchiveWriter::Options m_options;
};

} // namespace XRW
