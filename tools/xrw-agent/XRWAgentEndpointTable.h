// SPDX-License-Identifier: Apache-2.0
// The endpoints an agent serves to other hosts, their single-use data tokens and transfers.
#pragma once

#include "xrw/agent/XRWChannelEndSsl.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWSslContext.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace XRW {

// Every endpoint belongs to the peer EID that opened it: requests on it from any other EID
// are refused. Start gives a token of 32 random bytes, valid once, for 30 s, and only on a
// data connection whose certificate names the owner's EID; the token is never logged.
// Limits: at most `maxHauls` endpoints at once, at most `maxPerPeer` running transfers per
// peer. An endpoint unused for the idle limit is finished and forgotten. Every member may be
// called from any thread (one lock, never held while an
// endpoint's own code runs, except create/init/finish, which are quick).
class XRWAgentEndpointTable {
public:
    // The result of a request: 0, or a gRPC status code with its text.
    struct Answer {
        int status = 0;
        std::string text;
    };
    struct Result {
        int code = 0;
        std::string text;
        std::map<std::string, std::string> results;
    };

    XRWAgentEndpointTable(unsigned maxHauls, unsigned maxPerPeer,
                          std::chrono::seconds idleLimit = std::chrono::seconds(600));
    ~XRWAgentEndpointTable();

    Answer open(const XRWEID& owner, XRWHaulKind kind, XRWHaulRole role, const std::string& name,
                const std::map<std::string, std::string>& parameters, std::uint64_t& id,
                std::uint64_t& expectedSize);
    // The token is for `forPeer` when given (a third-party transfer: another agent will
    // connect), else for the owner.
    Answer start(const XRWEID& owner, std::uint64_t id, std::string& token,
                 const XRWEID* forPeer = nullptr);
    // Third-party transfer: a thread of the table dials the sink's agent (`sink` at
    // `address`:`port`, authenticated with `context`), sends `token` and runs the source
    // endpoint's send into that connection.
    Answer push(const XRWEID& owner, std::uint64_t id, const std::string& address,
                std::uint16_t port, const XRWEID& sink, const std::string& token,
                boost::intrusive_ptr<XRWSslContext> context);
    // Waits for the transfer's end, giving up when `stillWanted` turns false (polled).
    Answer wait(const XRWEID& owner, std::uint64_t id, const std::function<bool()>& stillWanted,
                Result& out);
    Answer complete(const XRWEID& owner, std::uint64_t id, Result& out);
    Answer finish(const XRWEID& owner, std::uint64_t id, Result& out);

    // Runs the transfer of the endpoint whose token `token` is, over `pipe` (whose peer has
    // been authenticated), on the calling thread. Returns false with the reason when the
    // token is unknown, used, expired or bound to another EID, or the peer has too many
    // transfers running; nothing runs then.
    bool transfer(const std::string& token, boost::intrusive_ptr<XRWChannelEndSsl> pipe,
                  std::string& reason);

    // Finishes the endpoints that no request and no transfer has used for the idle limit
    // (their peer went away without finishing them). Returns how many.
    unsigned reapIdle();

    // Cancels every transfer (their pipes are shut down) and refuses new ones.
    void cancelAll();

private:
    struct Served;
    std::shared_ptr<Served> find(const XRWEID& owner, std::uint64_t id, Answer& answer);
    // Runs the endpoint's send or receive over `pipe` and records the result.
    void run(const std::shared_ptr<Served>& served, boost::intrusive_ptr<XRWChannelEndSsl> pipe,
             const XRWEID& peer);
    // Records that the transfer of `served` with `peer` ended with `code` and `text` and
    // wakes the waiters; m_lock must be held.
    void endTransfer(Served& served, int code, const std::string& text, const XRWEID& peer);

    unsigned m_maxHauls;
    unsigned m_maxPerPeer;
    std::chrono::seconds m_idleLimit;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::uint64_t, std::shared_ptr<Served>> m_served;
    std::map<XRWEID, unsigned> m_running;
    std::uint64_t m_next = 1;
    bool m_stopping = false;
    // The threads of third-party transfers, each with its "ended" flag (joined when ended).
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> m_pushers;
};

} // namespace XRW
