// SPDX-License-Identifier: Apache-2.0
// The agent's data plane: accepts the TLS data connections of transfers and hands them to the
// table.
#pragma once

#include "xrw/agent/server/XRWAgentEndpointTable.h"
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/agent/transport/XRWTcpListener.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWHandle.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace XRW {

// listen() starts one accepting thread. Each accepted connection becomes a TLS pipe from a
// peer of `allowed` (10 s for the handshake), whose first message (within 10 s) is its
// token; the table then takes the pipe, on a thread of its own, or it is refused and closed
// with the reason logged. At most `maxConnections` connections are served at once; more are
// refused. The accepting thread also finishes the table's idle endpoints every half second.
// stop() (also the destructor) stops accepting and joins every thread; the table must have
// cancelled its transfers first for that to be quick. listen, port and stop run on one
// thread; the table and its context must outlive the data plane.
class XRW_API XRWAgentDataPlane {
public:
    XRWAgentDataPlane(XRWAgentEndpointTable& table, boost::intrusive_ptr<XRWSslContext> context,
                      std::vector<XRWEID> allowed, unsigned maxConnections);
    ~XRWAgentDataPlane();
    XRWAgentDataPlane(const XRWAgentDataPlane&) = delete;
    XRWAgentDataPlane& operator=(const XRWAgentDataPlane&) = delete;

    // Listens on `address` (numeric) at `port` (0: any free one). 0, or -1 with the reason
    // in the agent's error text.
    int listen(const std::string& address, std::uint16_t port);
    // The port listened on; 0 before listen.
    std::uint16_t port() const;
    void stop();

private:
    void acceptLoop();
    // Joins the workers that have ended.
    void reap();
    void serve(std::shared_ptr<XRWHandle> socket, const std::string& peer);

    XRWAgentEndpointTable& m_table;
    boost::intrusive_ptr<XRWSslContext> m_context;
    std::vector<XRWEID> m_allowed;
    unsigned m_maxConnections;
    XRWTcpListener m_listener;
    std::thread m_acceptor;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> m_workers;
    std::atomic<unsigned> m_active{0};
    std::atomic<bool> m_stopping{false};
};

} // namespace XRW
