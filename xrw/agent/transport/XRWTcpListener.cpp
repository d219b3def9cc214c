// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/transport/XRWTcpListener.h"

#include "xrw/runtime/XRWErrorMessage.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace XRW {

namespace {

std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

} // namespace

XRWTcpListener::~XRWTcpListener() = default;

int XRWTcpListener::listen(const std::string& address, std::uint16_t port, int backlog) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string numeric = address == "localhost" ? "127.0.0.1" : address;
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, numeric.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        length = sizeof *in;
    } else if (::inet_pton(AF_INET6, numeric.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    } else {
        setErrorMessage("Can't listen on \"%s\": not a numeric IP address", address.c_str());
        return -1;
    }
    auto socket = std::make_shared<XRWHandle>(
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket->descriptor() < 0) {
        setErrorMessage("Can't make a socket: %s", std::strerror(errno));
        return -1;
    }
    int on = 1;
    ::setsockopt(socket->descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket->descriptor(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(socket->descriptor(), backlog) != 0) {
        setErrorMessage("Can't listen on %s port %u: %s", address.c_str(),
                        static_cast<unsigned>(port), std::strerror(errno));
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(socket->descriptor(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    m_socket = std::move(socket);
    return 0;
}

std::shared_ptr<XRWHandle> XRWTcpListener::accept(std::chrono::milliseconds timeout,
                                                  std::string* peer) {
    if (!m_socket) {
        setErrorMessage("The listener is not listening");
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (m_shutDown.load()) {
            setErrorMessage("The listener was shut down");
            return nullptr;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int accepted = ::accept4(m_socket->descriptor(), reinterpret_cast<sockaddr*>(&address),
                                 &length, SOCK_CLOEXEC);
        if (accepted >= 0) {
            auto handle = std::make_shared<XRWHandle>(accepted);
            int on = 1;
            ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (peer != nullptr) {
                *peer = addressText(address);
            }
            return handle;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            setErrorMessage("Can't accept a connection: %s", std::strerror(errno));
            return nullptr;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            setErrorMessage("No connection within %lld ms",
                            static_cast<long long>(timeout.count()));
            return nullptr;
        }
        pollfd watch{m_socket->descriptor(), POLLIN, 0};
        // At most a second per wait, so that a shutdown() is seen even if the wake-up of
        // the poll is missed.
        ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
}

void XRWTcpListener::shutdown() {
    m_shutDown.store(true);
    if (m_socket) {
        ::shutdown(m_socket->descriptor(), SHUT_RDWR);
    }
}

} // namespace XRW
