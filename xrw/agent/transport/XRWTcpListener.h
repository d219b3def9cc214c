// SPDX-License-Identifier: Apache-2.0
// A listening TCP socket that hands out accepted connections for TLS pipes to take over.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWNoncopyable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// Owned by one holder; not copyable. listen() and the destructor run while no accept()
// does; shutdown() may be called from any thread and makes a waiting accept() return.
class XRW_API XRWTcpListener : private noncopyable_::noncopyable {
public:
    XRWTcpListener() = default;
    ~XRWTcpListener();

    // Binds `address` (a numeric IPv4 or IPv6 address; "localhost" means 127.0.0.1) and
    // `port` (0 picks a free one) and listens. Returns 0; non-zero with the reason in the
    // agent's error text.
    int listen(const std::string& address, std::uint16_t port, int backlog = 64);

    // The port bound, after a successful listen().
    std::uint16_t getPort() const { return m_port; }

    // Waits up to `timeout` for a connection. Returns its socket (close-on-exec) and puts
    // the peer's "address:port" in `peer` when given; an empty holder on time-out, after
    // shutdown() or on failure, with the reason in the agent's error text.
    std::shared_ptr<XRWHandle> accept(std::chrono::milliseconds timeout,
                                      std::string* peer = nullptr);

    // Stops listening for good: a waiting accept() returns at once, later ones fail.
    void shutdown();

private:
    std::shared_ptr<XRWHandle> m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_shutDown{false};
};

} // namespace XRW
