// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentDataPlane.h"

#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <chrono>
#include <poll.h>

namespace XRW {

XRWAgentDataPlane::XRWAgentDataPlane(XRWAgentEndpointTable& table,
                                     boost::intrusive_ptr<XRWSslContext> context,
                                     std::vector<XRWEID> allowed, unsigned maxConnections)
    : m_table(table)
    , m_context(std::move(context))
    , m_allowed(std::move(allowed))
    , m_maxConnections(maxConnections) {}

XRWAgentDataPlane::~XRWAgentDataPlane() {
    stop();
}

int XRWAgentDataPlane::listen(const std::string& address, std::uint16_t port) {
    if (m_listener.listen(address, port) != 0) {
        return -1;
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
    return 0;
}

std::uint16_t XRWAgentDataPlane::port() const {
    return m_listener.getPort();
}

void XRWAgentDataPlane::stop() {
    // Set before the listener is shut down, so that the loop ends once accept returns. It is never
    // reset: a stopped data plane cannot accept again.
    m_stopping = true;
    m_listener.shutdown();
    // The acceptor goes first because it also changes m_workers, which has no lock; after the join
    // this thread has the list to itself. The joinable() test lets the destructor follow an
    // explicit stop().
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    for (auto& worker : m_workers) {
        worker.first.join();
    }
    m_workers.clear();
}

void XRWAgentDataPlane::acceptLoop() {
    while (!m_stopping) {
        std::string peer;
        // The timeout brings the loop round without any connection, to join ended workers, reap
        // idle endpoints and see m_stopping.
        auto socket = m_listener.accept(std::chrono::milliseconds(500), &peer);
        reap();
        if (unsigned reaped = m_table.reapIdle()) {
            Log.put(2, "[xrw-agent] Finished %u endpoint(s) left idle by their peer", reaped);
        }
        if (!socket) {
            continue;
        }
        // Only this thread raises m_active, so the test and the increment cannot overshoot the
        // limit; workers merely lower it. With a limit of 2, a third connection is refused while
        // two are being served.
        if (m_active >= m_maxConnections) {
            Log.put(2, "[xrw-agent] Refused data connection from %s: %u connections open",
                    peer.c_str(), m_maxConnections);
            continue;
        }
        ++m_active;
        // Shared by the list entry and the worker, which sets it last, so reap() never waits for a
        // running serve().
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_workers.push_back({std::thread([this, socket, peer, done] {
                                 serve(socket, peer);
                                 --m_active;
                                 *done = true;
                             }),
                             done});
    }
}

void XRWAgentDataPlane::reap() {
    for (auto worker = m_workers.begin(); worker != m_workers.end();) {
        if (*worker->second) {
            // Destroying a joinable std::thread ends the process, so the join must come before the
            // erase.
            worker->first.join();
            worker = m_workers.erase(worker);
        } else {
            ++worker;
        }
    }
}

void XRWAgentDataPlane::serve(std::shared_ptr<XRWHandle> socket, const std::string& peer) {
    boost::intrusive_ptr<XRWChannelEndSsl> pipe(new XRWChannelEndSsl());
    if (pipe->accept(m_context, socket, m_allowed, std::chrono::seconds(10)) != 0) {
        Log.put(2, "[xrw-agent] Refused data connection from %s: %s", peer.c_str(),
                getErrorMessage());
        return;
    }
    pollfd watch{pipe->getHandle()->descriptor(), POLLIN, 0};
    XRWMessage* message = nullptr;
    // poll gives 0 on a timeout and -1 on an error; both refuse the peer without calling
    // recvMessage.
    if (::poll(&watch, 1, 10000) <= 0 || pipe->recvMessage(message) != 0) {
        Log.put(2, "[xrw-agent] Refused data connection from %s (EID %s): no token in time",
                peer.c_str(), pipe->getPeerEID().toString().c_str());
        pipe->shutdown();
        return;
    }
    std::string token = message->getPayload();
    delete message;
    std::string reason;
    // This runs on the worker's own thread, so the connection counts in m_active until transfer
    // returns.
    if (!m_table.transfer(token, pipe, reason)) {
        Log.put(2, "[xrw-agent] Refused data connection from %s (EID %s): %s", peer.c_str(),
                pipe->getPeerEID().toString().c_str(), reason.c_str());
        pipe->shutdown();
    }
}

} // namespace XRW
