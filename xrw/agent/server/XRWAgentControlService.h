// SPDX-License-Identifier: Apache-2.0
// The agent's control service: the gRPC requests of XRWAgentControl.proto over the endpoint table.
#pragma once

#include "xrw/agent/XRWAgentControl.grpc.pb.h"
#include "xrw/agent/server/XRWAgentEndpointTable.h"
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>

namespace XRW {

// Registered on a gRPC server whose credentials require a peer certificate
// (XRWAgentCredentials::forServer): every request names its caller by the EID of that
// certificate, and one without a certificate naming an EID is refused (UNAUTHENTICATED).
// Open, Start, Push, Wait, Complete and Finish are the table's requests for that caller;
// Start tells the peer `dataPort`, where the data plane listens; Push dials with `context`;
// Describe names this agent (`own`, `version`) and the module catalog's endpoints. gRPC's
// threads call it concurrently; the table and the context must outlive it.
class XRW_API XRWAgentControlService final : public xrw::agent::XRWAgentControl::Service {
public:
    XRWAgentControlService(const XRWEID& own, std::string version, XRWAgentEndpointTable& table,
                           std::uint16_t dataPort, boost::intrusive_ptr<XRWSslContext> context);

    grpc::Status Open(grpc::ServerContext* context, const xrw::agent::OpenRequest* request,
                      xrw::agent::OpenReply* reply) override;
    grpc::Status Start(grpc::ServerContext* context, const xrw::agent::StartRequest* request,
                       xrw::agent::StartReply* reply) override;
    grpc::Status Push(grpc::ServerContext* context, const xrw::agent::PushRequest* request,
                      xrw::agent::PushReply* reply) override;
    grpc::Status Wait(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                      xrw::agent::ResultReply* reply) override;
    grpc::Status Complete(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                          xrw::agent::ResultReply* reply) override;
    grpc::Status Finish(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                        xrw::agent::ResultReply* reply) override;
    grpc::Status Describe(grpc::ServerContext* context, const xrw::agent::DescribeRequest* request,
                          xrw::agent::DescribeReply* reply) override;

private:
    template <class Step>
    grpc::Status withResult(grpc::ServerContext* context, xrw::agent::ResultReply* reply,
                            Step step);

    XRWEID m_own;
    std::string m_version;
    XRWAgentEndpointTable& m_table;
    std::uint16_t m_dataPort;
    boost::intrusive_ptr<XRWSslContext> m_context;
};

} // namespace XRW
