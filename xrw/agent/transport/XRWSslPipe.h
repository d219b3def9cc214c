// SPDX-License-Identifier: Apache-2.0
// The TLS pipe of the transport: a pipe over a mutually authenticated TLS 1.3 connection.
#pragma once

#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/runtime/XRWAgentConnection.h"
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWSslPipePrototype.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace XRW {

// A new pipe is unconnected: transfers on it fail. connect() (the side that dials) or
// accept() (the side that listened) makes it a TLS 1.3 connection over TCP on which both
// sides have presented a certificate that chains to the context's CA and is valid now, and
// each side has found in the other's certificate an EID it expects (the URI subject
// alternative name `urn:xrw:eid:<eid>`, see XRWSslContext). Anything else (another CA, an
// expired certificate, another EID, no certificate, a peer that does not speak TLS 1.3)
// fails the connection during the handshake, with the reason in the agent's error text;
// the pipe then stays unconnected. After the handshake the accepting side sends one byte
// (0x01) that tells the connecting side it was accepted, so connect() returns only once both
// sides have checked each other.
//
// Transfers have the contracts of XRWIOPipePrototype: they block the calling thread, never
// raise SIGPIPE (every send uses MSG_NOSIGNAL), retry when a signal interrupts them, and
// return a count, 0 from a read at the end of the stream (the peer closed its pipe, which
// sends TLS's close_notify), or -1 on failure with the reason in the agent's error text. A
// peer that vanishes without close_notify (a killed process, a cut connection) is a failure,
// not an end of stream, so a truncated transfer is never taken for a whole one. Messages are
// framed as on the local pipe (the same code), with the same limit checked before
// allocating.
//
// A connection is watched for a peer that stops answering (TCP keep-alive after 10 s idle,
// and at most 30 s of unacknowledged data): a transfer then fails instead of waiting for
// ever.
//
// Threads: one thread may read while another writes (the TLS state is locked only for the
// moment of each non-blocking TLS call; the waiting happens outside the lock); shutdown()
// may be called from any thread at any time; connect, accept and close run while no
// transfer does.
class XRW_API XRWSslPipe : public XRWSslPipePrototype, public virtual XRWBufferedPipePrototype {
public:
    XRWSslPipe();

    // Dials `host` (a name or numeric address) at `port` and makes the TLS connection,
    // expecting the peer's certificate to name `peer`. The whole of it (name lookup aside)
    // is bounded by `timeout`. Returns 0; non-zero with the reason in the agent's error
    // text. A pipe that is already connected is refused.
    int connect(boost::intrusive_ptr<XRWSslContext> context, const std::string& host,
                std::uint16_t port, const XRWEID& peer, std::chrono::milliseconds timeout);
    // The same to the agent that `connection` leads to (its target's address and port, its
    // peer's EID). The connection to this host itself has nothing to dial and is refused.
    int connect(boost::intrusive_ptr<XRWSslContext> context, const XRWAgentConnection& connection,
                std::chrono::milliseconds timeout);

    // Takes over `socket`, a connection accepted by a listener, and makes the TLS
    // connection as the accepting side, accepting a peer whose certificate names one of
    // `allowedPeers` (an empty list refuses every peer). Bounded by `timeout`. Returns 0;
    // non-zero with the reason in the agent's error text; the socket is closed then.
    int accept(boost::intrusive_ptr<XRWSslContext> context, std::shared_ptr<XRWHandle> socket,
               const std::vector<XRWEID>& allowedPeers, std::chrono::milliseconds timeout);

    // Whether the pipe holds an authenticated connection (until close).
    bool isConnected() const { return m_connected; }
    // The peer's EID, as its certificate names it, and its "address:port"; empty before a
    // connection is made.
    const XRWEID& getPeerEID() const { return m_peerEID; }
    const std::string& getPeerAddress() const { return m_peerAddress; }
    // The negotiated TLS cipher suite ("TLS_AES_128_GCM_SHA256"); empty before.
    std::string getCipherName() const;

    // Transfer up to `size` bytes. read returns what has arrived (at least one byte,
    // waiting for it), write sends all `size` bytes before it returns `size`.
    int read(char* data, int size);
    int write(const char* data, int size);

    // As on XRWIOPipePrototype (the pipe must be set to framed messages).
    int readMessage(XRWMessage*& message);
    int writeMessage(XRWMessage* message);

    // Shuts the connection down in both directions (shutdown(2)): a transfer blocked in
    // another thread returns at once with -1, and every later one fails. Safe from any
    // thread; the pipe still has to be closed. Does nothing on an unconnected pipe.
    void shutdown();

    // The TCP socket, or an empty holder when unconnected. Bytes written to it directly
    // would break the TLS stream: it is for polling and diagnostics only.
    std::shared_ptr<XRWHandle> getHandle() const { return m_socket; }

    // The TLS state of one connection (opaque; defined with the pipe's code).
    struct Connection;

protected:
    ~XRWSslPipe() override;

    // Sends close_notify (without waiting for the peer's), frees the TLS state and drops the
    // socket. Returns 0.
    int close(int reason) override;

private:
    int handshake(boost::intrusive_ptr<XRWSslContext> context, std::shared_ptr<XRWHandle> socket,
                  bool accepting, const std::vector<XRWEID>& allowed, const std::string& peerText,
                  std::chrono::steady_clock::time_point deadline);

    mutable std::mutex m_lock; // guards the TLS state of m_connection and m_socket's life
    std::unique_ptr<Connection> m_connection;
    std::shared_ptr<XRWHandle> m_socket;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_shutDown{false};
    XRWEID m_peerEID;
    std::string m_peerAddress;
};

} // namespace XRW
