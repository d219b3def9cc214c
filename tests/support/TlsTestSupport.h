// SPDX-License-Identifier: Apache-2.0
// Test helpers for TLS pipes: a scratch PKI made by the script, and a connected pair on
// 127.0.0.1.
#pragma once

#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/agent/transport/XRWSslPipe.h"
#include "xrw/agent/transport/XRWTcpListener.h"
#include "xrw/runtime/XRWEID.h"

#include <chrono>
#include <string>
#include <vector>

namespace XRWTest {

// A CA and certificates (scripts/make-test-pki.sh) in a fresh directory under $TMPDIR,
// removed by the destructor. Names: agent-a, agent-b, agent-c, expired, noeid, foreign.
class TestPki {
public:
    TestPki();
    ~TestPki();
    bool ok() const { return !m_dir.empty(); }
    const std::string& dir() const { return m_dir; }
    std::string file(const std::string& name) const { return m_dir + "/" + name; }
    XRW::XRWEID eid(const std::string& name) const;
    // The credentials of `name` (its certificate and key), trusting the test CA.
    boost::intrusive_ptr<XRW::XRWSslContext> context(const std::string& name) const;

private:
    std::string m_dir;
};

// A TLS pipe with its protected close reachable.
class TestSslPipe : public XRW::XRWSslPipe {
public:
    using XRW::XRWSslPipe::close;

private:
    ~TestSslPipe() override = default;
};

// The outcome of one side's connect or accept.
struct SideOutcome {
    int result = -1;
    std::string error;
};

// Connects `client` to `server` over 127.0.0.1 (accept on a thread of its own); the client
// expects `clientExpects`, the server allows `serverAllows`.
template <class Pipe>
void connectPair(Pipe& client, Pipe& server, boost::intrusive_ptr<XRW::XRWSslContext> clientContext,
                 boost::intrusive_ptr<XRW::XRWSslContext> serverContext,
                 const XRW::XRWEID& clientExpects, const std::vector<XRW::XRWEID>& serverAllows,
                 SideOutcome* clientOutcome = nullptr, SideOutcome* serverOutcome = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace XRWTest
