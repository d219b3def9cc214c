// SPDX-License-Identifier: Apache-2.0
// This process's credentials and its one client per agent, shared by every remote endpoint.
#pragma once

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// Loading the certificate, key and CA and opening a gRPC channel cost more than a small
// haul's whole transfer, and fifty hauls to one agent need no fifty connections to it. The
// pool keeps the credentials the configuration names (loaded again only when one of the
// three files was replaced or changed: same device, inode, size and modification time
// otherwise) and one client per (address, port, EID, credentials); the clients' gRPC
// channel carries every request to that agent over one connection, reconnecting by itself.
// Clients no remote endpoint holds are dropped when the pool grows past a few dozen. Any
// thread may call it.
class XRW_API XRWAgentClientPool {
public:
    // The credentials of the configuration's TLS files, or null with the reason in `error`.
    static std::shared_ptr<const XRWAgentCredentials> credentials(std::string* error);

    // The client to the agent at `address`:`port` whose certificate must name `peer`, made
    // with credentials(), which go into `used` when given (the same version the client
    // presents, for the data connections beside it); null with the reason in `error`.
    static std::shared_ptr<XRWAgentClient>
    client(const std::string& address, std::uint16_t port, const XRWEID& peer, std::string* error,
           std::shared_ptr<const XRWAgentCredentials>* used = nullptr);

    // Forgets every credential and client (those still held stay usable).
    static void clear();
};

} // namespace XRW
