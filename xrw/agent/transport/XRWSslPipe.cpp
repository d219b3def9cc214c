// SPDX-License-Identifier: Apache-2.0
// The TLS pipe over OpenSSL: TCP connection with a time limit, mutual certificate checks with
// EIDs, and blocking transfers made of non-blocking TLS calls and poll(2).
#include "xrw/agent/transport/XRWSslPipe.h"

#include "xrw/agent/transport/internal/XRWSslSupport.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWPipeFraming.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace XRW {

namespace {

using Clock = std::chrono::steady_clock;

// What the socket BIO keeps: the descriptor, whether a read met the end of the stream, and
// the errno of the last failed transfer (for the error text).
struct SocketState {
    // Borrowed: the XRWHandle held by the pipe owns the descriptor, and nothing in the BIO closes
    // it.
    int descriptor = -1;
    bool endOfStream = false;
    int lastError = 0;
};

// A socket BIO of our own instead of OpenSSL's, whose writes use write(2) and so raise
// SIGPIPE on a closed peer: this one sends with MSG_NOSIGNAL and retries on EINTR.
int socketWrite(BIO* bio, const char* data, int size) {
    // The state pointer is attached by newConnection() through BIO_set_data, so it must be in
    // place before the first TLS call moves a byte.
    auto* state = static_cast<SocketState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t put = retryOnInterrupt([&] {
        return ::send(state->descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    });
    if (put < 0) {
        // A full send buffer is not an error. The retry flag makes SSL_get_error answer
        // SSL_ERROR_WANT_WRITE, which sends the callers to waitReady(); without it the same -1
        // would count as a fatal failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            state->lastError = errno;
        }
        return -1;
    }
    return static_cast<int>(put);
}

int socketRead(BIO* bio, char* data, int size) {
    auto* state = static_cast<SocketState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t got = retryOnInterrupt(
        [&] { return ::recv(state->descriptor, data, static_cast<std::size_t>(size), 0); });
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            // Saved at once because errno may be overwritten before reasonOf() builds the text.
            state->lastError = errno;
        }
        return -1;
    }
    // recv() returning 0 means that the peer closed its TCP side. The flag lets OpenSSL learn this
    // through BIO_CTRL_EOF; no retry flag is set, so the TLS call does not wait for more.
    if (got == 0) {
        state->endOfStream = true;
    }
    return static_cast<int>(got);
}

long socketControl(BIO* bio, int command, long, void*) {
    switch (command) {
    // Nothing is buffered here, so a flush has nothing to do, but it must report success: OpenSSL
    // flushes the BIO during the handshake and takes 0 for a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<SocketState*>(BIO_get_data(bio))->endOfStream ? 1 : 0;
    default:
        return 0;
    }
}

int socketCreate(BIO* bio) {
    // A BIO refuses reads and writes until it is marked initialised. The data pointer follows
    // separately in newConnection().
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing to release: the state is a member of Connection, and the descriptor belongs to the
// XRWHandle.
int socketDestroy(BIO*) {
    return 1;
}

// Made once; lives as long as the process.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "xrw socket (MSG_NOSIGNAL)");
        if (made != nullptr) {
            BIO_meth_set_write(made, socketWrite);
            BIO_meth_set_read(made, socketRead);
            BIO_meth_set_ctrl(made, socketControl);
            BIO_meth_set_create(made, socketCreate);
            BIO_meth_set_destroy(made, socketDestroy);
        }
        return made;
    }();
    return method;
}

// Waits until `descriptor` is ready for `events`, up to `deadline` (none when `bounded` is
// false). Returns false when the deadline passed first.
bool waitReady(int descriptor, short events, bool bounded, Clock::time_point deadline) {
    for (;;) {
        // -1 makes poll() wait without limit, as read() and write() want; the handshake and the
        // dialling pass a deadline instead.
        int wait = -1;
        if (bounded) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Works in whole milliseconds: with 0.4 ms left the count is 0 and the deadline is
            // taken as passed. With 2.7 ms left the count is 2 and poll() gets 3. The cap of one
            // hour keeps the value within an int; a longer wait simply goes round the loop again.
            if (left.count() <= 0) {
                return false;
            }
            // Rounded up, so that the wait does not end a moment before the deadline.
            wait = static_cast<int>(std::min<long long>(left.count() + 1, 60 * 60 * 1000));
        }
        pollfd watch{descriptor, events, 0};
        // A result of 0 (time up) or EINTR goes round again, where the time left is computed
        // afresh, so repeated signals can't stretch the deadline.
        int ready = ::poll(&watch, 1, wait);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true; // ready, or an error that the next transfer reports
        }
    }
}

int exDataIndex() {
    // One index for the whole process, reserved on first use. newConnection() stores the
    // Connection under it and verifyPeer() fetches it back, so both have to use this function.
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string peerName(int descriptor) {
    sockaddr_storage address{};
    // In and out: getpeername() reads the room available and writes back the length of the
    // address.
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "an unknown peer";
    }
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    // The brackets keep the colons of the address apart from the one before the port, as in
    // "[::1]:7000".
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// A peer that stops answering (a cut cable, a partition) is noticed within about 30 s:
// keep-alive probes on an idle connection, and a limit on unacknowledged data.
void watchForSilence(int descriptor) {
    // The keep-alive times are in seconds, the user timeout in milliseconds. By the keep-alive
    // numbers alone an idle peer that stays silent is given up after 10 + 3 * 5 = 25 s; sent data
    // may stay unacknowledged for 30000 ms.
    int on = 1;
    int idle = 10;
    int interval = 5;
    int count = 3;
    unsigned userTimeout = 30000;
    ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// The byte that the accepting side sends once it has accepted the connecting side.
const unsigned char acceptedByte = 0x01;

} // namespace

// The TLS state of one connection.
struct XRWSslPipe::Connection {
    // Owned, together with the BIO that SSL_set_bio hands over to it.
    SSL* ssl = nullptr;
    // The BIO and the SSL object point into this structure, so a Connection has to stay at one
    // address; it is therefore kept behind a unique_ptr, and moving that pointer does not move the
    // object.
    SocketState socket;
    std::vector<XRWEID> allowed;
    // Set by the verification callback: the first reason a peer certificate was refused.
    std::string refusal;
    // Written by verifyPeer() at depth 0, together with peerChecked, and copied to the pipe once
    // the handshake is complete.
    XRWEID peer;
    bool peerChecked = false;
    // Once a transfer has failed for good, every later one fails with this text.
    std::string failure;

    // Runs before the members are destroyed, so the SocketState that the BIO points to still
    // exists while OpenSSL frees the BIO. A null ssl, left by a failed SSL_new, is accepted.
    ~Connection() { SSL_free(ssl); }

    // The reason of the last failed TLS call whose SSL_get_error was `error`.
    std::string reasonOf(int error) {
        // Goes from the most to the least specific source: OpenSSL's own error queue, then the
        // errno that the BIO saved, and with neither of them a plain end of the connection.
        if (error == SSL_ERROR_SYSCALL) {
            std::string queued = ssl::takeErrors("");
            if (!queued.empty()) {
                return queued;
            }
            if (socket.lastError != 0) {
                return std::strerror(socket.lastError);
            }
            return "the peer closed the connection";
        }
        std::string queued = ssl::takeErrors("TLS failure");
        // OpenSSL's message text is matched here, and the first match wins. A change in the
        // library's wording loses the friendlier explanation but not the error itself, since the
        // queued text is returned at the end.
        if (queued.find("unexpected eof") != std::string::npos) {
            return "the peer closed the connection without ending the TLS session";
        }
        if (queued.find("alert") != std::string::npos) {
            // The peer's verdict, sent as a TLS alert ("tlsv1 alert unknown ca").
            return "refused by the peer: " + queued;
        }
        // A plain-text answer, such as an HTTP reply, is parsed as a TLS record header, and its
        // letters then show up as an impossible version or length.
        if (queued.find("wrong version number") != std::string::npos ||
            queued.find("http request") != std::string::npos ||
            queued.find("packet length too long") != std::string::npos) {
            return queued + " (the peer does not speak TLS)";
        }
        if (queued.find("unsupported protocol") != std::string::npos) {
            return queued + " (the peer does not offer TLS 1.3)";
        }
        return queued;
    }
};

namespace {

// Checks each certificate of the peer's chain after OpenSSL has: records the first reason
// for a refusal, and at the peer's own certificate (depth 0) requires an allowed EID.
int verifyPeer(int preverified, X509_STORE_CTX* store) {
    // OpenSSL passes no argument of ours to the callback, so the way back is in two hops: from the
    // store context to its SSL object, and from there to the Connection under exDataIndex().
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* connection = static_cast<XRWSslPipe::Connection*>(
        ssl != nullptr ? SSL_get_ex_data(ssl, exDataIndex()) : nullptr);
    // Without the Connection there is no list to check against, so the certificate is refused.
    if (connection == nullptr) {
        return 0;
    }
    int depth = X509_STORE_CTX_get_error_depth(store);
    if (!preverified) {
        // The first reason is kept. driveHandshake() prefers it to OpenSSL's general message about
        // a failed verification.
        if (connection->refusal.empty()) {
            connection->refusal =
                std::string(depth == 0 ? "peer certificate: " : "peer certificate chain: ") +
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        }
        return 0;
    }
    // CA certificates need no EID. OpenSSL walks the chain from the root down, so the peer's own
    // certificate comes last, when those above it have passed.
    if (depth != 0) {
        return 1;
    }
    XRWEID eid;
    std::string error;
    if (!ssl::certificateEID(X509_STORE_CTX_get_current_cert(store), eid, error)) {
        connection->refusal = "peer certificate: " + error;
        // Returning 0 stops the handshake; setting the error as well makes the stored verification
        // result agree with the refusal.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // An empty list matches no EID, so it refuses every peer.
    if (std::find(connection->allowed.begin(), connection->allowed.end(), eid) ==
        connection->allowed.end()) {
        // With one allowed EID, as when dialling, the text can say which was expected; with
        // several or none it says just that this one is not allowed.
        connection->refusal = "peer certificate names EID " + eid.toString() +
                              (connection->allowed.size() == 1
                                   ? ", expected " + connection->allowed.front().toString()
                                   : std::string(", which is not allowed"));
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    connection->peer = eid;
    connection->peerChecked = true;
    return 1;
}

} // namespace

// Constructor and destructor are defined here, below Connection, because the header merely
// declares that type and the unique_ptr needs its full definition to delete it.
XRWSslPipe::XRWSslPipe() = default;

XRWSslPipe::~XRWSslPipe() {
    // Named with its class since a virtual call from a destructor does not reach an override in a
    // derived class anyway.
    XRWSslPipe::close(0);
}

namespace {

// Dials `host` at `port` (every address it resolves to, in turn) until `deadline`: the
// connected TCP socket with TCP_NODELAY set, or an empty holder with the reason in the
// agent's error text.
std::shared_ptr<XRWHandle> dialTcp(const std::string& host, std::uint16_t port,
                                   const std::string& target, Clock::time_point deadline,
                                   std::chrono::milliseconds timeout) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike. AI_NUMERICSERV skips the service-name lookup, as the
    // port is already in digits.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(port);
    // This call blocks and does not know the deadline. The deadline was fixed before it, however,
    // so a lookup of 2 s out of a timeout of 5 s leaves 3 s for connecting and the handshake.
    int resolved = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (resolved != 0) {
        setErrorMessage("Can't resolve %s: %s", host.c_str(), ::gai_strerror(resolved));
        return nullptr;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    std::string failure = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        auto candidate = std::make_shared<XRWHandle>(
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (candidate->descriptor() < 0) {
            failure = std::strerror(errno);
            continue;
        }
        int status = ::connect(candidate->descriptor(), address->ai_addr, address->ai_addrlen);
        // EINPROGRESS is the normal answer of a non-blocking socket. After EINTR the connection
        // attempt also carries on in the background, so both are waited for below instead of
        // calling connect() again.
        if (status != 0 && errno != EINPROGRESS && errno != EINTR) {
            failure = std::strerror(errno);
            continue;
        }
        if (status != 0) {
            // All addresses share one deadline. When it passes there is no time left for the next
            // address, so the whole dial ends here instead of moving on.
            if (!waitReady(candidate->descriptor(), POLLOUT, true, deadline)) {
                setErrorMessage("Can't connect to %s: no answer within %lld ms", target.c_str(),
                                static_cast<long long>(timeout.count()));
                return nullptr;
            }
            // A socket becomes writable when the attempt has ended, whether well or badly;
            // SO_ERROR tells which.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(candidate->descriptor(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                failure = std::strerror(error);
                continue;
            }
        }
        // Turns off the delay that TCP puts on small segments, which would hold back short
        // messages.
        int on = 1;
        ::setsockopt(candidate->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return candidate;
    }
    // The reason given is that of the last address tried; earlier ones are overwritten.
    setErrorMessage("Can't connect to %s: %s", target.c_str(), failure.c_str());
    return nullptr;
}

} // namespace

int XRWSslPipe::connect(boost::intrusive_ptr<XRWSslContext> context, const std::string& host,
                        std::uint16_t port, const XRWEID& peer, std::chrono::milliseconds timeout) {
    std::string target = host + ":" + std::to_string(port);
    if (m_connected || m_connection) {
        setErrorMessage("The TLS pipe is already connected");
        return -1;
    }
    if (!context) {
        setErrorMessage("No TLS context to connect to %s with", target.c_str());
        return -1;
    }
    // Taken once, before the lookup, and passed on, so that dialling and the TLS handshake draw on
    // the same budget.
    Clock::time_point deadline = Clock::now() + timeout;
    std::shared_ptr<XRWHandle> socket = dialTcp(host, port, target, deadline, timeout);
    if (!socket) {
        return -1;
    }
    // The single expected EID becomes a list of one, so both sides go through the same check in
    // verifyPeer(). On failure the pipe's members are untouched and another connect() may follow.
    return handshake(std::move(context), std::move(socket), false, {peer}, target, deadline);
}

int XRWSslPipe::connect(boost::intrusive_ptr<XRWSslContext> context,
                        const XRWAgentConnection& connection, std::chrono::milliseconds timeout) {
    const XRWConnectionInfo& target = connection.getTarget();
    // An empty address marks the connection to this host itself.
    if (target.m_address.empty()) {
        setErrorMessage("The connection to this host (EID %s) has no agent to dial",
                        connection.getOwnEID().toString().c_str());
        return -1;
    }
    return connect(std::move(context), target.m_address, target.m_port, connection.getPeerEID(),
                   timeout);
}

int XRWSslPipe::accept(boost::intrusive_ptr<XRWSslContext> context,
                       std::shared_ptr<XRWHandle> socket, const std::vector<XRWEID>& allowedPeers,
                       std::chrono::milliseconds timeout) {
    if (m_connected || m_connection) {
        setErrorMessage("The TLS pipe is already connected");
        return -1;
    }
    if (!context || !socket || socket->descriptor() < 0) {
        setErrorMessage(!context ? "No TLS context to accept with" : "No socket to accept on");
        return -1;
    }
    // Taken before the handshake so that its error texts can name the peer; on success it also
    // becomes m_peerAddress.
    std::string peerText = peerName(socket->descriptor());
    // The deadline is enforced in waitReady(), between TLS calls. On a blocking socket a silent
    // peer would hold recv() past it. Sockets from dialTcp() are created non-blocking; one from a
    // listener may not be.
    int flags = ::fcntl(socket->descriptor(), F_GETFL);
    if (flags < 0 || ::fcntl(socket->descriptor(), F_SETFL, flags | O_NONBLOCK) != 0) {
        setErrorMessage("Can't use the socket of %s: %s", peerText.c_str(), std::strerror(errno));
        return -1;
    }
    return handshake(std::move(context), std::move(socket), true, allowedPeers, peerText,
                     Clock::now() + timeout);
}

namespace {

// The TLS state for a handshake over `socket` with `context`, as the accepting or the
// connecting side, checking the peer against `allowed`; null with the reason in the agent's
// error text.
std::unique_ptr<XRWSslPipe::Connection> newConnection(XRWSslContext& context, int socket,
                                                      bool accepting,
                                                      const std::vector<XRWEID>& allowed,
                                                      const std::string& peerText) {
    auto connection = std::make_unique<XRWSslPipe::Connection>();
    connection->allowed = allowed;
    connection->socket.descriptor = socket;
    BIO_METHOD* method = socketMethod();
    connection->ssl = SSL_new(context.native());
    BIO* bio = method != nullptr && connection->ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        setErrorMessage("Can't start TLS with %s: %s", peerText.c_str(),
                        ssl::takeErrors("out of memory").c_str());
        return nullptr;
    }
    // Has to come before any TLS call, as the BIO's read and write functions use this pointer
    // without testing it.
    BIO_set_data(bio, &connection->socket);
    // One BIO serves both directions. Ownership passes to the SSL object here, so it must not be
    // freed separately afterwards.
    SSL_set_bio(connection->ssl, bio, bio);
    SSL_set_ex_data(connection->ssl, exDataIndex(), connection.get());
    // Makes the check mutual: the connecting side verifies the server's certificate, and the
    // second flag makes the accepting side fail a client that sends none instead of letting it in
    // unnamed.
    SSL_set_verify(connection->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
    if (accepting) {
        SSL_set_accept_state(connection->ssl);
    } else {
        SSL_set_connect_state(connection->ssl);
    }
    return connection;
}

// One step of the handshake: runs `step` (a TLS call on the connection) until it completes,
// fails or `deadline` passes. 0, or -1 with "TLS handshake <side> <peer> failed: why" in the
// agent's error text.
template <class Step>
int driveHandshake(XRWSslPipe::Connection& connection, Step step, Clock::time_point deadline,
                   const char* side, const std::string& peerText) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
        // could turn a mere "try again" into a failure.
        ERR_clear_error();
        int status = step();
        if (status > 0) {
            return 0;
        }
        int error = SSL_get_error(connection.ssl, status);
        // The direction to wait for comes from OpenSSL and not from the step: a handshake
        // alternates between sending and receiving. After the wait the same step is run again.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitReady(connection.socket.descriptor,
                           error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true, deadline)) {
                setErrorMessage("TLS handshake %s %s failed: no answer in time", side,
                                peerText.c_str());
                return -1;
            }
            continue;
        }
        // A reason noted by verifyPeer() says which certificate or EID was at fault, so it goes
        // before the TLS error.
        std::string reason =
            connection.refusal.empty() ? connection.reasonOf(error) : connection.refusal;
        ERR_clear_error();
        setErrorMessage("TLS handshake %s %s failed: %s", side, peerText.c_str(), reason.c_str());
        return -1;
    }
}

} // namespace

int XRWSslPipe::handshake(boost::intrusive_ptr<XRWSslContext> context,
                          std::shared_ptr<XRWHandle> socket, bool accepting,
                          const std::vector<XRWEID>& allowed, const std::string& peerText,
                          Clock::time_point deadline) {
    ERR_clear_error();
    watchForSilence(socket->descriptor());
    std::unique_ptr<Connection> connection =
        newConnection(*context, socket->descriptor(), accepting, allowed, peerText);
    if (!connection) {
        return -1;
    }
    SSL* ssl = connection->ssl;
    const char* side = accepting ? "from" : "with";
    auto drive = [&](auto step) {
        return driveHandshake(*connection, step, deadline, side, peerText);
    };
    // Up to the end of this function everything is held in locals, so each early return frees the
    // TLS state and leaves the pipe unconnected.
    if (drive([&] { return SSL_do_handshake(ssl); }) != 0) {
        return -1;
    }
    // A handshake can complete without the callback having run, for instance when a session is
    // resumed. Requiring peerChecked ensures that an EID was really matched on this connection.
    if (!connection->peerChecked || SSL_get_verify_result(ssl) != X509_V_OK) {
        setErrorMessage("TLS handshake %s %s failed: the peer's certificate was not checked", side,
                        peerText.c_str());
        return -1;
    }
    // In TLS 1.3 the connecting side finishes its handshake before the accepting side has checked
    // its certificate. Waiting for this byte turns a later refusal into an error of connect()
    // instead of one at the first transfer.
    if (accepting) {
        std::size_t put = 0;
        if (drive([&] { return SSL_write_ex(ssl, &acceptedByte, 1, &put); }) != 0) {
            return -1;
        }
    } else {
        unsigned char answer = 0;
        std::size_t got = 0;
        if (drive([&] { return SSL_read_ex(ssl, &answer, 1, &got); }) != 0) {
            return -1;
        }
        if (answer != acceptedByte) {
            setErrorMessage("TLS handshake %s %s failed: the peer sent an unexpected first byte",
                            side, peerText.c_str());
            return -1;
        }
    }
    // shutdown() may run at any moment and looks at m_socket, so the members change under the
    // lock. m_connected comes last because transfers test it without the lock and then rely on the
    // rest being set.
    std::lock_guard<std::mutex> lock(m_lock);
    m_peerEID = connection->peer;
    m_peerAddress = peerText;
    m_connection = std::move(connection);
    m_socket = std::move(socket);
    m_shutDown = false;
    m_connected = true;
    return 0;
}

std::string XRWSslPipe::getCipherName() const {
    std::lock_guard<std::mutex> lock(m_lock);
    const SSL_CIPHER* cipher = m_connection ? SSL_get_current_cipher(m_connection->ssl) : nullptr;
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

int XRWSslPipe::read(char* data, int size) {
    if (size < 0 || (data == nullptr && size > 0)) {
        setErrorMessage("Invalid read of %d bytes", size);
        return -1;
    }
    if (!m_connected) {
        setErrorMessage("The TLS pipe is not connected");
        return -1;
    }
    // This 0 does not mean the end of the stream; a caller that takes 0 for the end should not ask
    // for zero bytes.
    if (size == 0) {
        return 0;
    }
    int done = 0;
    for (;;) {
        // Looked at in every round, because shutdown() wakes a thread blocked in waitReady()
        // below, which then comes back here.
        if (m_shutDown) {
            setErrorMessage("The TLS pipe was shut down");
            return -1;
        }
        int error = SSL_ERROR_NONE;
        std::size_t got = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_connection->failure.empty()) {
                setErrorMessage("%s", m_connection->failure.c_str());
                // Bytes already copied are delivered first. The failure stays in the Connection,
                // so the next call returns -1 with the same text.
                return done > 0 ? done : -1;
            }
            ERR_clear_error();
            int status = SSL_read_ex(m_connection->ssl, data + done,
                                     static_cast<std::size_t>(size - done), &got);
            if (status != 1) {
                error = SSL_get_error(m_connection->ssl, status);
                // SSL_ERROR_ZERO_RETURN is the peer's orderly close_notify, so it is not stored as
                // a failure.
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
                    error != SSL_ERROR_ZERO_RETURN) {
                    // After shutdown() the TLS call fails on the closed socket; the flag keeps
                    // that from being blamed on the peer.
                    m_connection->failure = m_shutDown ? std::string("The TLS pipe was shut down")
                                                       : "Can't read from " + m_peerAddress + ": " +
                                                             m_connection->reasonOf(error);
                    setErrorMessage("%s", m_connection->failure.c_str());
                    return done > 0 ? done : -1;
                }
            }
        }
        if (error == SSL_ERROR_NONE) {
            // Take whatever else has arrived, without waiting for it.
            done += static_cast<int>(got);
            if (done == size) {
                return done;
            }
            continue;
        }
        // With size 100 and 60 bytes arrived, the first round takes 60 and the second finds
        // nothing: 60 is returned without waiting. If the peer has ended the stream, the bytes go
        // out now and the next call returns 0.
        if (done > 0) {
            return done;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        // Waits outside the lock, so a thread in write() can use the TLS state meanwhile. The lock
        // is not needed for m_socket either, as close() must not run during a transfer.
        waitReady(m_socket->descriptor(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false,
                  Clock::time_point());
    }
}

int XRWSslPipe::write(const char* data, int size) {
    if (size < 0 || (data == nullptr && size > 0)) {
        setErrorMessage("Invalid write of %d bytes", size);
        return -1;
    }
    if (!m_connected) {
        setErrorMessage("The TLS pipe is not connected");
        return -1;
    }
    int done = 0;
    // A size of 0 skips the loop and returns 0.
    while (done < size) {
        if (m_shutDown) {
            setErrorMessage("The TLS pipe was shut down");
            return -1;
        }
        int error = SSL_ERROR_NONE;
        std::size_t put = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_connection->failure.empty()) {
                setErrorMessage("%s", m_connection->failure.c_str());
                return -1;
            }
            ERR_clear_error();
            // `done` advances on success alone, so a call that had to wait is repeated with the
            // same pointer and length, which OpenSSL requires of a retried write.
            int status = SSL_write_ex(m_connection->ssl, data + done,
                                      static_cast<std::size_t>(size - done), &put);
            if (status != 1) {
                error = SSL_get_error(m_connection->ssl, status);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    m_connection->failure = m_shutDown ? std::string("The TLS pipe was shut down")
                                                       : "Can't write to " + m_peerAddress + ": " +
                                                             m_connection->reasonOf(error);
                    setErrorMessage("%s", m_connection->failure.c_str());
                    // Returns -1 even if earlier rounds sent part of the data: unlike read(), the
                    // caller is not told how much went out.
                    return -1;
                }
            }
        }
        if (error == SSL_ERROR_NONE) {
            done += static_cast<int>(put);
            continue;
        }
        waitReady(m_socket->descriptor(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false,
                  Clock::time_point());
    }
    return done;
}

namespace {

// The TLS pipe's transfers as the byte stream of the message framing.
class PipeStream final : public pipeio::ByteStream {
public:
    explicit PipeStream(XRWSslPipe& pipe)
        : m_pipe(pipe) {}
    long receiveSome(char* data, std::size_t size) override {
        // Capped at 1u << 30 = 1073741824 bytes because read() takes an int: a request for 3 GiB
        // asks for 1 GiB, and the count returned shows how far it got.
        return m_pipe.read(data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    }
    long sendSome(const char* data, std::size_t size) override {
        return m_pipe.write(data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    }
    std::string lastErrorText() override { return getErrorMessage(); }

private:
    // A plain reference is enough, since the stream lives on the stack for a single readMessage()
    // or writeMessage().
    XRWSslPipe& m_pipe;
};

} // namespace

int XRWSslPipe::readMessage(XRWMessage*& message) {
    // Checked before the connection, so a pipe with the wrong message type reports that first,
    // even when unconnected.
    if (pipeio::checkFramedRead(getMessageType()) != 0) {
        return -1;
    }
    if (!m_connected) {
        setErrorMessage("The TLS pipe is not connected");
        return -1;
    }
    PipeStream stream(*this);
    // The framing code pulls its bytes through PipeStream and so through read(), which gives it
    // the same locking, waiting and shutdown behaviour as a direct transfer.
    return pipeio::readFramed(stream, message);
}

int XRWSslPipe::writeMessage(XRWMessage* message) {
    if (pipeio::checkFramedWrite(getMessageType(), message) != 0) {
        return -1;
    }
    if (!m_connected) {
        setErrorMessage("The TLS pipe is not connected");
        return -1;
    }
    PipeStream stream(*this);
    return pipeio::writeFramed(stream, *message);
}

void XRWSslPipe::shutdown() {
    // Never waits long: transfers hold this lock for one non-blocking TLS call and poll without
    // it.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_socket) {
        // Set before the socket is shut down, so that a transfer woken by it already sees the
        // flag. The TLS state and m_connected stay as they are until close().
        m_shutDown = true;
        ::shutdown(m_socket->descriptor(), SHUT_RDWR);
    }
}

int XRWSslPipe::close(int) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The farewell is skipped after a failure, when OpenSSL does not allow SSL_shutdown, and after
    // shutdown(), when the socket can no longer send.
    if (m_connection && m_connected && !m_shutDown && m_connection->failure.empty()) {
        // Best effort and without waiting: tells the peer the stream ended here.
        ERR_clear_error();
        SSL_shutdown(m_connection->ssl);
        ERR_clear_error();
    }
    m_connected = false;
    // The TLS state goes first, while the descriptor its BIO refers to is still held. A copy
    // obtained from getHandle() can keep the socket alive beyond this point. Closing again is
    // harmless, as every step accepts an empty pipe.
    m_connection.reset();
    m_socket.reset();
    return 0;
}

} // namespace XRW
