// SPDX-License-Identifier: Apache-2.0
// gRPC credentials for the control requests between agents, from the TLS pipe's certificates.
#pragma once

#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace XRW {

// The same three PEM files as XRWSslContext (this side's certificate naming its EID, its
// key, the CA that signs peers), loaded once. Both sides present their certificate; each
// checks that the peer's chains to the CA and is valid now (gRPC's check) and that it
// names the EID expected (the URI subject alternative name `urn:xrw:eid:<eid>`; the check of
// a host name is off, since agents are named by EID, not by host). An immutable value:
// any thread may use it.
class XRW_API XRWAgentCredentials {
public:
    // Loads and checks the files (through XRWSslContext, so the rules and texts are the
    // TLS pipe's). Returns false with the reason in `error`.
    bool load(const std::string& certificateFile, const std::string& keyFile,
              const std::string& caFile, std::string* error);
    // load() with the files the configuration names (XRWSslContext's keys).
    bool loadFromConfiguration(std::string* error);
    // The certificate, key and CA paths the configuration names, or false with the reason.
    static bool configuredFiles(std::array<std::string, 3>& paths, std::string* error);

    // This side's EID, as its certificate names it.
    const XRWEID& getOwnEID() const { return m_own; }
    // The same credentials for TLS pipes (the data connections).
    boost::intrusive_ptr<XRWSslContext> getSslContext() const { return m_context; }

    // For a channel to the agent whose certificate must name `peer`.
    std::shared_ptr<grpc::ChannelCredentials> forChannel(const XRWEID& peer) const;
    // For a server that accepts peers whose certificate names one of `allowed` (an empty
    // list refuses everyone).
    std::shared_ptr<grpc::ServerCredentials> forServer(const std::vector<XRWEID>& allowed) const;

private:
    std::string m_certificate;
    std::string m_key;
    std::string m_ca;
    XRWEID m_own;
    boost::intrusive_ptr<XRWSslContext> m_context;
};

} // namespace XRW
