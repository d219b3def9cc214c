// SPDX-License-Identifier: Apache-2.0
// One agent: the endpoint table, the data plane and the control service on a gRPC server.
#pragma once

#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/server/XRWAgentSettings.h"
#include "xrw/runtime/XRWExport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// start() listens as `settings` say (ports 0: any free ones, then told by controlPort and
// dataPort) with `credentials`, whose certificate must name the settings' EID; the agent
// serves the endpoints of the creators registered in this process (the modules the caller
// loaded). shutdown() cancels the running transfers and stops the control server, letting
// running requests end for at most `grace`; wait() blocks until the control server has
// stopped, then stops the data plane. shutdown may be called from any thread (a signal
// watcher), once start has returned; the others run on the thread that owns the object. The
// destructor shuts down and waits if the caller has not.
class XRW_API XRWAgentServer {
public:
    XRWAgentServer(XRWAgentSettings settings, XRWAgentCredentials credentials, std::string version);
    ~XRWAgentServer();
    XRWAgentServer(const XRWAgentServer&) = delete;
    XRWAgentServer& operator=(const XRWAgentServer&) = delete;

    // 0, or -1 with the reason in the agent's error text (nothing is left listening then).
    int start();
    std::uint16_t controlPort() const;
    std::uint16_t dataPort() const;
    // "ADDRESS:PORT" of the control server, an IPv6 address in brackets.
    std::string controlAddress() const;

    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(3));
    void wait();

private:
    struct Parts;
    XRWAgentSettings m_settings;
    XRWAgentCredentials m_credentials;
    std::string m_version;
    std::unique_ptr<Parts> m_parts;
};

} // namespace XRW
