// SPDX-License-Identifier: Apache-2.0
// The source of a Restore or SelectiveRestore haul: an archive file (or standard input),
// sent as it is.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeParameters.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

namespace XRW {

// Parameters: XRWTreeHaulSchemas::archiveSource(). onInit opens the file; expectedSize() is
// its size when it is a regular file; send() copies it into the channel, reporting progress
// against that size and honouring cancellation between blocks (and while waiting on a pipe).
class XRW_TREEHAUL_API XRWTreeArchiveFileSource : public XRWStreamSerializerLocal {
public:
    explicit XRWTreeArchiveFileSource(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                          boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    std::uint64_t expectedSize() const override { return m_size; }

protected:
    ~XRWTreeArchiveFileSource() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    void close();

    XRWTreeParameters m_parameters;
    std::string m_path;
    int m_fd = -1;
    bool m_ownsFd = false;
    std::uint64_t m_size = 0;
};

} // namespace XRW
