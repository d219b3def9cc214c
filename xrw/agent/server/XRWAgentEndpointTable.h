// SPDX-License-Identifier: Apache-2.0
// The endpoints an agent serves to other hosts, their single-use data tokens and transfers.
#pragma once

#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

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
#include <vector>

namespace XRW {

// Every endpoint belongs to the peer EID that opened it: requests on it from any other EID
// are refused. Start gives, for each of the transfer's N data connections (1..16), a token
// of 32 random bytes, valid once, for 30 s, and only on a data connection whose certificate
// names the owner's EID (or the peer named in Start); tokens are never logged. The transfer
// runs once all N connections have come (the first reserves all N); if they have not all
// come when the tokens expire, the transfer fails and the ones that came are cut.
// Limits: at most `maxHauls` endpoints at once, at most `maxPerPeer` data connections of
// running transfers per peer (a transfer of N connections counts N). An endpoint unused for the
// idle limit is finished and forgotten. Every member may be called from any thread (one lock, never
// held while an endpoint's own code runs, except create/init/finish, which are quick).
class XRW_API XRWAgentEndpointTable {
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
    // `connections`: 1..16, at most `maxPerPeer`; `tokens` gets one per connection.
    Answer start(const XRWEID& owner, std::uint64_t id, unsigned connections,
                 std::vector<std::string>& tokens, const XRWEID* forPeer = nullptr);
    // Third-party transfer: a thread of the table dials the sink's agent (`sink` at
    // `address`:`port`, authenticated with `context`), sends `token` and runs the source
    // endpoint's send into that connection; one connection per token (1..16), in order.
    Answer push(const XRWEID& owner, std::uint64_t id, const std::string& address,
                std::uint16_t port, const XRWEID& sink, const std::vector<std::string>& tokens,
                boost::intrusive_ptr<XRWSslContext> context);
    // Waits for the transfer's end, giving up when `stillWanted` turns false (polled). Before
    // the transfer has begun, a data connection refused for the peer's limit ends the wait
    // at once with that reason (RESOURCE_EXHAUSTED; the tokens stay valid).
    Answer wait(const XRWEID& owner, std::uint64_t id, const std::function<bool()>& stillWanted,
                Result& out);
    Answer complete(const XRWEID& owner, std::uint64_t id, Result& out);
    Answer finish(const XRWEID& owner, std::uint64_t id, Result& out);

    // Takes `pipe` (whose peer has been authenticated) as the data connection of the token
    // `token`; when it is the last of its transfer's connections to come, runs the transfer
    // on the calling thread, else keeps the pipe for it and returns at once. Returns false
    // with the reason when the token is unknown, used, expired or bound to another EID, or
    // the peer has too many data connections running; the pipe is not taken then, and the
    // token stays valid.
    bool transfer(const std::string& token, boost::intrusive_ptr<XRWChannelEndSsl> pipe,
                  std::string& reason);

    // Finishes the endpoints that no request and no transfer has used for the idle limit
    // (their peer went away without finishing them). Returns how many.
    unsigned reapIdle();

    // Cancels every transfer (their pipes are shut down) and refuses new ones.
    void cancelAll();

private:
    struct Served;
    // What a third-party transfer's thread dials and sends.
    struct Push {
        std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> pipes;
        std::string address;
        std::uint16_t port;
        XRWEID sink;
        std::vector<std::string> tokens;
        boost::intrusive_ptr<XRWSslContext> context;
    };
    // Why `served` cannot push over `tokens` connections to `sink` now (status 0: it can);
    // m_lock held.
    Answer checkPush(const Served& served, const XRWEID& sink, std::size_t tokens);
    // The endpoint whose transfer `token` is for, with its id and the token's connection
    // index; null when none is. m_lock held.
    std::shared_ptr<Served> findToken(const std::string& token, std::uint64_t& id,
                                      std::size_t& stripe);
    // Reserves the connections of the transfer of `served` for `peer`, or says in `reason`
    // (and in the endpoint's refusal, waking its waiters) why the peer's limit does not allow
    // them; m_lock held.
    bool reserveLocked(Served& served, const XRWEID& peer, std::string& reason);
    // Joins the third-party transfer threads that have ended; m_lock held.
    void joinEndedPushers();
    // A third-party transfer's thread: connects every pipe, sends its token, then runs the
    // source's send over them (or ends the transfer, failed).
    void pushOut(const std::shared_ptr<Served>& served, const Push& job);
    std::shared_ptr<Served> find(const XRWEID& owner, std::uint64_t id, Answer& answer);
    // Runs the endpoint's send or receive over `end` and records the result.
    void run(const std::shared_ptr<Served>& served, boost::intrusive_ptr<XRWStripedChannelEnd> end,
             const XRWEID& peer);
    // Records that the transfer of `served` with `peer` ended with `code` and `text`,
    // releases its connections from the peer's count and wakes the waiters; m_lock held.
    void endTransfer(Served& served, int code, const std::string& text, const XRWEID& peer);
    // Cuts whatever data connections `served` has (running, connecting or waiting for the
    // rest of its set); m_lock held.
    void cutLocked(Served& served);
    // Fails a transfer whose set of connections did not all come before its tokens expired,
    // cutting the ones that came; m_lock held. Whether it did.
    bool expireLocked(Served& served);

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
