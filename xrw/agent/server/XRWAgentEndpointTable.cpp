// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentEndpointTable.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamContext.h"
#include "xrw/stream/XRWStreamResultSource.h"
#include "xrw/stream/XRWStreamSink.h"
#include "xrw/stream/XRWStreamSource.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vector>

namespace XRW {

namespace {

using Clock = std::chrono::steady_clock;
// All the tokens of one start share a single expiry this long after the call, so a set of four
// connections has 30 seconds to arrive in full, not 30 seconds for each.
const std::chrono::seconds kTokenLife(30);

// The gRPC status is kept as a plain int, in which 0 is OK, so callers can test an Answer for
// failure with status != 0.
XRWAgentEndpointTable::Answer refused(grpc::StatusCode status, std::string text) {
    return {static_cast<int>(status), std::move(text)};
}

} // namespace

// The state of one endpoint as it goes from opened to started (or pushed), running and ended.
// Requests and transfer threads hold it through a shared_ptr, so erasing it from m_served does not
// destroy it under a thread that still uses it. Once it is in the table, the flags that describe
// the transfer change with m_lock held.
struct XRWAgentEndpointTable::Served {
    XRWEID owner;
    XRWHaulRole role = XRWHaulRole::Serializer;
    // In an entry of the table exactly one of serializer and deserializer is set, and
    // localEndpoint has checked that it streams. The methods test serializer to tell a source from
    // a sink, and dereference the result of their dynamic_casts without a null check because of
    // this.
    boost::intrusive_ptr<XRWHaulSerializerPrototype> serializer;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> deserializer;
    // The same record is passed to the endpoint's init, so what the endpoint writes into it later
    // shows up in results().
    boost::shared_ptr<XRWParameterRecord> params;
    // One token per data connection (empty until Start); connection k's at index k.
    std::vector<std::string> tokens;
    // The EID that must present the tokens. It is also the key under which the connections are
    // counted in m_running, which is how expireLocked can release them without having a pipe at
    // hand.
    XRWEID tokenPeer;
    Clock::time_point tokenExpiry;
    bool tokenUsed = false; // every connection came (or a push began): no token is valid
    // True from the moment the set is complete (or a push begins) until endTransfer. While it is
    // true the transfer's thread alone may finish the endpoint: finish waits for it to turn false
    // and reapIdle passes the entry over.
    bool running = false;
    bool ended = false;
    // The transfer's result, later replaced by that of complete for a sink. The result of
    // finishing is kept apart in finishCode, so it does not hide why a transfer failed.
    int code = 0;
    std::string text;
    boost::intrusive_ptr<XRWCancellation> cancellation{new XRWCancellation()};
    // The connections that came so far (or that a push is making), by index; null for one
    // not yet come. `arrived` counts them; `reserved` says they count for the peer.
    std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> pipes;
    unsigned arrived = 0;
    bool reserved = false;
    // Why the last connection of a transfer not yet begun was refused for the peer's limit
    // (its token stays valid); Wait reports it instead of waiting for the tokens to expire.
    std::string refusal;
    boost::intrusive_ptr<XRWStripedChannelEnd> end; // while the transfer runs
    // Renewed by each request that gets through find, by each accepted connection and at the end
    // of run; reapIdle measures the idle time from here.
    Clock::time_point lastUse = Clock::now();
    // Finished already (after a failed transfer), with the result of that finish.
    bool finished = false;
    // Kept so that a later finish request gets the result of a finish that run, pushOut or
    // expireLocked made after a failure.
    int finishCode = 0;
    std::string finishText;

    // Finishes the endpoint once; the result of that first finish is kept.
    void finishOnce() {
        // A failed transfer finishes the endpoint early and its peer may still ask for finish
        // afterwards; this makes the second call do nothing. The flag has no lock of its own, so
        // callers must make sure that no other thread is finishing the same endpoint.
        if (finished) {
            return;
        }
        // The message is reset first, so that a text read after a failing finish is not one left
        // by an earlier call.
        setErrorMessage("%s", "");
        finishCode = serializer ? serializer->finish() : deserializer->finish();
        finishText = finishCode != 0 ? getErrorMessage() : "";
        finished = true;
    }

    // The size of the set, taken from the number of tokens. endTransfer subtracts this from the
    // peer's count, so tokens must keep its size between reservation and release: with 4 tokens, 4
    // are added and 4 taken off. Before start or push it gives 1.
    unsigned connections() const {
        return tokens.empty() ? 1u : static_cast<unsigned>(tokens.size());
    }

    // Reports the code and text of the transfer, or of complete when that has run, not those of
    // finishing.
    void resultInto(Result& out) const {
        out.code = code;
        out.text = text;
        out.results = results();
    }

    // What the endpoint wrote into its record, with the results it hands back (a stream
    // endpoint of the kit) over them.
    std::map<std::string, std::string> results() const {
        std::map<std::string, std::string> all =
            params ? params->values() : std::map<std::string, std::string>();
        // Giving results is optional for an endpoint: the cast yields null when it does not
        // implement the interface, and the record's values are then returned alone.
        const XRWStreamResultSource* source =
            serializer ? dynamic_cast<const XRWStreamResultSource*>(serializer.get())
                       : dynamic_cast<const XRWStreamResultSource*>(deserializer.get());
        if (source != nullptr) {
            XRWHaulResults given;
            source->results(given);
            for (const auto& entry : given.values()) {
                // Assignment rather than insert, so the endpoint's result replaces a record value
                // of the same name. If the record holds n=1 and the endpoint gives n=5, the caller
                // sees n=5.
                all[entry.first] = entry.second;
            }
        }
        return all;
    }
};

XRWAgentEndpointTable::XRWAgentEndpointTable(unsigned maxHauls, unsigned maxPerPeer,
                                             std::chrono::seconds idleLimit)
    : m_maxHauls(maxHauls)
    , m_maxPerPeer(maxPerPeer)
    , m_idleLimit(idleLimit) {}

// The threads started by push use this table, so they must be joined before its members go;
// cancelAll does that after ending their transfers.
XRWAgentEndpointTable::~XRWAgentEndpointTable() {
    cancelAll();
}

// Looks up an endpoint on behalf of its owner; on failure it returns null and fills in answer,
// which the caller passes on. m_lock must be held, since it reads m_served and renews lastUse. The
// shared_ptr it returns stays valid after the lock is released.
std::shared_ptr<XRWAgentEndpointTable::Served>
XRWAgentEndpointTable::find(const XRWEID& owner, std::uint64_t id, Answer& answer) {
    auto found = m_served.find(id);
    if (found == m_served.end()) {
        answer = refused(grpc::StatusCode::NOT_FOUND, "No endpoint " + std::to_string(id));
        return nullptr;
    }
    if (found->second->owner != owner) {
        answer = refused(grpc::StatusCode::PERMISSION_DENIED,
                         "Endpoint " + std::to_string(id) + " belongs to another peer");
        return nullptr;
    }
    found->second->lastUse = Clock::now();
    return found->second;
}

namespace {

// The streaming endpoint of `role` (a serializer or a deserializer) of `kind` and `name`
// from this process's local creators, kept in `serializer` or `deserializer`; null when there
// is none or it does not stream.
boost::intrusive_ptr<XRWHaulSerializerBasePrototype>
localEndpoint(XRWHaulKind kind, XRWHaulRole role, const std::string& name,
              boost::intrusive_ptr<XRWHaulSerializerPrototype>& serializer,
              boost::intrusive_ptr<XRWHaulDeserializerPrototype>& deserializer) {
    auto& factory = XRWFunctionality<XRWHaulControlFactory>::kit();
    const boost::intrusive_ptr<XRWAccessProviderPrototype> none;
    if (role == XRWHaulRole::Serializer) {
        serializer = XRWHaulRegistries::serializer(factory, kind).getLocal(none, name);
        // A creator may return an endpoint that does not stream. The reference parameter still
        // holds it then, but the null return makes open drop the whole entry, so such an endpoint
        // does not reach the table.
        if (serializer && dynamic_cast<XRWStreamSource*>(serializer.get())) {
            return serializer;
        }
        return nullptr;
    }
    deserializer = XRWHaulRegistries::deserializer(factory, kind).getLocal(none, name);
    if (deserializer && dynamic_cast<XRWStreamSink*>(deserializer.get())) {
        return deserializer;
    }
    return nullptr;
}

} // namespace

// Prepares the endpoint outside the table and stores it as the last step, so an early return
// leaves nothing to remove there. The lock is not held in between because opening a stream can
// wait, and requests on other endpoints must go on meanwhile.
XRWAgentEndpointTable::Answer
XRWAgentEndpointTable::open(const XRWEID& owner, XRWHaulKind kind, XRWHaulRole role,
                            const std::string& name,
                            const std::map<std::string, std::string>& parameters, std::uint64_t& id,
                            std::uint64_t& expectedSize) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping) {
            return refused(grpc::StatusCode::UNAVAILABLE, "The agent is stopping");
        }
        if (m_served.size() >= m_maxHauls) {
            return refused(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "The agent serves " + std::to_string(m_maxHauls) +
                               " endpoints already (/system/agent/max_hauls)");
        }
    }
    auto served = std::make_shared<Served>();
    served->owner = owner;
    served->role = role;
    served->params = boost::shared_ptr<XRWParameterRecord>(new XRWParameterRecord());
    for (const auto& entry : parameters) {
        served->params->set(entry.first, entry.second);
    }
    // This must come before localEndpoint, which treats every role other than Serializer as a
    // deserializer.
    if (role != XRWHaulRole::Serializer && role != XRWHaulRole::Deserializer) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT,
                       "Only serializers and deserializers are served");
    }
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint =
        localEndpoint(kind, role, name, served->serializer, served->deserializer);
    if (!endpoint) {
        return refused(grpc::StatusCode::NOT_FOUND, std::string("No streaming ") + toString(role) +
                                                        " of kind " + toString(kind) + " named \"" +
                                                        name + "\" on this agent");
    }
    setErrorMessage("%s", "");
    // A failed create is not followed by finish, while a failure of init or of the stream's open
    // below is: from a successful create on, each error path has to finish the endpoint.
    if (endpoint->create() != 0) {
        return refused(grpc::StatusCode::FAILED_PRECONDITION, getErrorMessage());
    }
    if (endpoint->init(boost::shared_ptr<XRWConnectionInfo>(new XRWConnectionInfo()),
                       served->params) != 0) {
        // The message is copied before finish runs, because finish may set one of its own and the
        // peer would then get the wrong reason.
        std::string text = getErrorMessage();
        endpoint->finish();
        return refused(grpc::StatusCode::FAILED_PRECONDITION, text);
    }
    // What can wait (a FIFO, a lock) is opened now, with the endpoint's token, so a failure
    // reaches the peer before any data connection is made and the agent's stop ends a wait.
    XRWStreamContext context(served->cancellation);
    const int opened =
        served->serializer
            ? dynamic_cast<XRWStreamSource*>(served->serializer.get())->open(context)
            : dynamic_cast<XRWStreamSink*>(served->deserializer.get())->open(context);
    if (opened != 0) {
        std::string text = getErrorMessage();
        endpoint->finish();
        return refused(grpc::StatusCode::FAILED_PRECONDITION, text);
    }
    // Only a source can tell a size in advance; for a sink the caller gets 0.
    expectedSize = served->serializer
                       ? dynamic_cast<XRWStreamSource*>(served->serializer.get())->expectedSize()
                       : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    // Ids start at 1 and count upwards, so the id of an endpoint that was erased is not given to a
    // later one, and a late request for it gets NOT_FOUND.
    id = m_next++;
    m_served[id] = served;
    return {};
}

// Makes the tokens of a transfer and binds them to one peer; nothing runs until transfer has
// received a connection for each. An endpoint can be started once: even after its tokens have
// expired unused, another start is refused because tokens is no longer empty.
XRWAgentEndpointTable::Answer XRWAgentEndpointTable::start(const XRWEID& owner, std::uint64_t id,
                                                           unsigned connections,
                                                           std::vector<std::string>& tokens,
                                                           const XRWEID* forPeer) {
    std::lock_guard<std::mutex> lock(m_lock);
    Answer answer;
    auto served = find(owner, id, answer);
    if (!served) {
        return answer;
    }
    if (served->tokenUsed || !served->tokens.empty()) {
        return refused(grpc::StatusCode::FAILED_PRECONDITION,
                       "The transfer of endpoint " + std::to_string(id) + " was started already");
    }
    // A request for 0 connections is taken as one. The two limits are then checked in turn: what a
    // single transfer may use, and what this agent allows a peer in total. A set larger than the
    // second could not be reserved even with nothing else running.
    connections = connections == 0 ? 1 : connections;
    if (connections > XRWStripedChannelEnd::m_maxConnections) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT,
                       std::to_string(connections) + " data connections asked for; a transfer " +
                           "uses 1 to " + std::to_string(XRWStripedChannelEnd::m_maxConnections));
    }
    if (connections > m_maxPerPeer) {
        return refused(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            std::to_string(connections) + " data connections asked for; this agent allows a peer " +
                std::to_string(m_maxPerPeer) + " (/system/agent/max_connections_per_peer)");
    }
    // The tokens are collected in a local vector and stored after the loop, so if RAND_bytes fails
    // on a later one the endpoint is unchanged and can still be started.
    std::vector<std::string> made;
    for (unsigned k = 0; k < connections; ++k) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            return refused(grpc::StatusCode::INTERNAL, "No random bytes for a token");
        }
        made.emplace_back(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    served->tokens = made;
    // One empty slot for each token; a slot that is filled shows that its token has been used.
    served->pipes.assign(connections, nullptr);
    served->tokenPeer = forPeer != nullptr ? *forPeer : owner;
    served->tokenExpiry = Clock::now() + kTokenLife;
    tokens = std::move(made);
    return {};
}

std::shared_ptr<XRWAgentEndpointTable::Served>
XRWAgentEndpointTable::findToken(const std::string& token, std::uint64_t& id, std::size_t& stripe) {
    // Every token is compared, in constant time, so that the time taken tells nothing of
    // which one matched or how much of it.
    std::shared_ptr<Served> served;
    for (auto& entry : m_served) {
        for (std::size_t k = 0; k < entry.second->tokens.size(); ++k) {
            const std::string& known = entry.second->tokens[k];
            // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from
            // both buffers. The check for an empty token skips the blank placeholders that push
            // stores, which would otherwise match a blank token from a peer.
            if (known.size() == token.size() && !known.empty() &&
                CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0) {
                served = entry.second;
                id = entry.first;
                stripe = k;
            }
        }
    }
    return served;
}

// Reserving the whole set at once keeps two transfers from each holding part of the allowance
// while waiting for the rest. With a limit of 8 and 6 running, a set of 4 is refused, since 6 + 4
// = 10 is more than 8, and nothing is added to the count.
bool XRWAgentEndpointTable::reserveLocked(Served& served, const XRWEID& peer, std::string& reason) {
    // The first connection of a transfer reserves all of its connections.
    const unsigned connections = served.connections();
    if (m_running[peer] + connections > m_maxPerPeer) {
        reason = "the peer has " + std::to_string(m_running[peer]) +
                 " data connections running already, this transfer needs " +
                 std::to_string(connections) +
                 " (/system/agent/max_connections_per_peer = " + std::to_string(m_maxPerPeer) + ")";
        // Kept for wait, which reports it as long as no connection has arrived; the notify lets it
        // do so at once. A later attempt that succeeds clears it below.
        served.refusal = reason;
        m_changed.notify_all();
        return false;
    }
    m_running[peer] += connections;
    served.reserved = true;
    served.refusal.clear();
    return true;
}

// Accepts one connection of a set. In a set of 3 the first two calls store their pipe and return
// true at once, and the third runs the transfer on its own thread and returns when it has ended.
// True means that the pipe was taken, not that the transfer succeeded; that result is read through
// wait.
bool XRWAgentEndpointTable::transfer(const std::string& token,
                                     boost::intrusive_ptr<XRWChannelEndSsl> pipe,
                                     std::string& reason) {
    std::shared_ptr<Served> served;
    std::uint64_t id = 0;
    std::size_t stripe = 0;
    boost::intrusive_ptr<XRWStripedChannelEnd> end;
    XRWEID peer = pipe->getPeerEID();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        served = findToken(token, id, stripe);
        if (m_stopping) {
            reason = "the agent is stopping";
            return false;
        }
        // The order matters: pipes is emptied once the tokens are used or the transfer has ended,
        // so tokenUsed and ended must be tested before pipes is indexed. A filled slot means this
        // token was presented before.
        if (!served || served->tokenUsed || served->ended || served->pipes[stripe] ||
            Clock::now() > served->tokenExpiry) {
            reason = "unknown, used or expired data token";
            return false;
        }
        // Checked before anything is reserved or stored, so a token shown by the wrong peer stays
        // usable by the right one.
        if (served->tokenPeer != peer) {
            reason = "the data token belongs to another peer";
            return false;
        }
        const unsigned connections = served->connections();
        if (!served->reserved && !reserveLocked(*served, peer, reason)) {
            return false;
        }
        served->pipes[stripe] = pipe;
        served->lastUse = Clock::now();
        if (++served->arrived < connections) {
            return true; // the last connection of the set runs the transfer
        }
        // Both flags are set under the lock that completed the set. From here no token of the set
        // is accepted, expireLocked leaves the transfer alone, and finish waits for it.
        served->tokenUsed = true;
        served->running = true;
        end = new XRWStripedChannelEnd(
            served->pipes,
            served->serializer ? XRWStripedChannelEnd::Direction::Send
                               : XRWStripedChannelEnd::Direction::Receive,
            std::string(connections > 1 ? "Data connections with " : "Data connection with ") +
                peer.toString());
        served->pipes.clear();
        // From now on cutLocked reaches the connections through end instead of pipes. The exchange
        // is made under m_lock, so a cancel finds them in one place or the other.
        served->end = end;
    }
    Log.put(3, "[xrw-agent] Transfer of endpoint %llu with %s over %u data connection(s)",
            static_cast<unsigned long long>(id), peer.toString().c_str(), end->connections());
    // Called without m_lock, because it lasts as long as the transfer and ends by taking that lock
    // itself.
    run(served, end, peer);
    return true;
}

// Drives the endpoint over the joined connections and records the outcome; transfer and pushOut
// both end here. The caller must not hold m_lock and must have set running, which keeps other
// threads from finishing the endpoint meanwhile.
void XRWAgentEndpointTable::run(const std::shared_ptr<Served>& served,
                                boost::intrusive_ptr<XRWStripedChannelEnd> end,
                                const XRWEID& peer) {
    XRWStreamContext context(served->cancellation);
    setErrorMessage("%s", "");
    int code;
    if (served->serializer) {
        XRWBufferedChannelEnd out(end);
        code = dynamic_cast<XRWStreamSource*>(served->serializer.get())->send(out, context);
        // A send that returns 0 may have left data in the buffer, so the transfer counts as
        // successful only if the flush and then the end's finish succeed too. The end is not
        // finished after a failed flush.
        if (code == 0 && (out.flush() != 0 || end->finish() != 0)) {
            code = -1;
        }
    } else {
        // The connections' threads decrypt; the sink's receive writes on this one.
        code = dynamic_cast<XRWStreamSink*>(served->deserializer.get())->receive(*end, context);
        if (code == 0 && context.restNotWanted()) {
            // The sink read all it needs (an archive's end): what the peer still sends, such
            // as a tar's padding of its last record, is read and dropped up to a bound, so a
            // whole stream still ends well; a peer that sends on past it sees the end closed.
            std::vector<char> rest(64 * 1024);
            // The bound is 1 MiB, or 16 full reads of 64 KiB. It is tested before each read, so
            // the last read can go past it by less than one buffer. An error or the end of the
            // stream just stops the loop: the sink has what it needs, and code stays 0.
            for (std::size_t dropped = 0; dropped < (std::size_t(1) << 20);) {
                unsigned long got = 0;
                if (end->blockedRead(rest.data(), rest.size(), &got) != 0 || got == 0) {
                    break;
                }
                dropped += got;
            }
        }
    }
    // Read before finishOnce, which resets the message.
    std::string text = code != 0 ? getErrorMessage() : "";
    if (code != 0) {
        // A failed source must not look like a whole stream to the peer.
        end->shutdown();
    }
    end->closeHandle();
    if (code != 0) {
        // Nothing can follow a failed transfer: the endpoint is finished now (a sink drops
        // its temporary), not when its peer asks, which may be never when the peer's host
        // is cut off. Its result is kept for the peer's Wait and Finish.
        served->finishOnce();
    }
    // The endpoint was finished above while running was still true, so a finish request that wakes
    // after this block finds the work done and returns the kept result.
    std::lock_guard<std::mutex> lock(m_lock);
    served->lastUse = Clock::now();
    endTransfer(*served, code, text, peer);
}

// The peer must be the one the connections were reserved for: the token's peer for an incoming
// transfer, the sink's agent for a push. Otherwise the wrong count would go down.
void XRWAgentEndpointTable::endTransfer(Served& served, int code, const std::string& text,
                                        const XRWEID& peer) {
    served.code = code;
    served.text = text;
    served.running = false;
    served.ended = true;
    served.end.reset();
    served.pipes.clear();
    // Clearing reserved makes the release happen once, so the unsigned count cannot drop below
    // zero by a repeated call.
    if (served.reserved) {
        m_running[peer] -= served.connections();
        served.reserved = false;
    }
    m_changed.notify_all();
}

// Shuts the connections down without closing them; the thread that uses them sees its read or
// write fail and closes them itself. Before the set is complete they are in pipes, afterwards in
// end.
void XRWAgentEndpointTable::cutLocked(Served& served) {
    if (served.end) {
        served.end->shutdown();
    }
    for (auto& pipe : served.pipes) {
        if (pipe) {
            pipe->shutdown();
        }
    }
}

// Returns false without a change when no connection has come, as there is nothing to cut or
// release then; wait reports that case by itself. Otherwise, with 2 of 4 connections there at the
// expiry, the 2 are closed, the endpoint is finished and all 4 are taken off the peer's count.
bool XRWAgentEndpointTable::expireLocked(Served& served) {
    if (served.running || served.ended || served.tokenUsed || served.arrived == 0 ||
        Clock::now() <= served.tokenExpiry) {
        return false;
    }
    std::string text = "Only " + std::to_string(served.arrived) + " of " +
                       std::to_string(served.connections()) +
                       " data connections came before their tokens expired";
    for (auto& pipe : served.pipes) {
        // The slots of connections that did not come are null.
        if (pipe) {
            pipe->shutdown();
            pipe->closeHandle();
        }
    }
    served.tokenUsed = true;
    // As after any failed transfer, the endpoint is finished now (its code never ran, and
    // finish is quick).
    served.finishOnce();
    endTransfer(served, -1, text, served.tokenPeer);
    return true;
}

// Changes no state of the endpoint, so a refused push can be tried again. It is not a const member
// because m_running[sink] adds a zero count for an agent not seen before.
XRWAgentEndpointTable::Answer
XRWAgentEndpointTable::checkPush(const Served& served, const XRWEID& sink, std::size_t tokens) {
    if (m_stopping) {
        return refused(grpc::StatusCode::UNAVAILABLE, "The agent is stopping");
    }
    if (!served.serializer || served.tokenUsed || !served.tokens.empty()) {
        return refused(grpc::StatusCode::FAILED_PRECONDITION,
                       "Only a source whose transfer has not started can send to an agent");
    }
    if (tokens == 0 || tokens > XRWStripedChannelEnd::m_maxConnections) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT,
                       "A push takes 1 to " +
                           std::to_string(XRWStripedChannelEnd::m_maxConnections) +
                           " data tokens, not " + std::to_string(tokens));
    }
    if (m_running[sink] + tokens > m_maxPerPeer) {
        return refused(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       "Too many data connections to agent " + sink.toString() + ": " +
                           std::to_string(m_running[sink]) + " running, " + std::to_string(tokens) +
                           " more asked for " + "(/system/agent/max_connections_per_peer = " +
                           std::to_string(m_maxPerPeer) + ")");
    }
    return {};
}

// An ended thread must still be joined before it is erased, since destroying a joinable
// std::thread terminates the process. Holding m_lock here does not block for long: the flag is set
// as the thread's last step, after it has finished with the lock.
void XRWAgentEndpointTable::joinEndedPushers() {
    for (auto pusher = m_pushers.begin(); pusher != m_pushers.end();) {
        if (*pusher->second) {
            pusher->first.join();
            pusher = m_pushers.erase(pusher);
        } else {
            ++pusher;
        }
    }
}

XRWAgentEndpointTable::Answer
XRWAgentEndpointTable::push(const XRWEID& owner, std::uint64_t id, const std::string& address,
                            std::uint16_t port, const XRWEID& sink,
                            const std::vector<std::string>& tokens,
                            boost::intrusive_ptr<XRWSslContext> context) {
    std::lock_guard<std::mutex> lock(m_lock);
    Answer answer;
    std::shared_ptr<Served> served = find(owner, id, answer);
    if (!served) {
        return answer;
    }
    if (Answer refusal = checkPush(*served, sink, tokens.size()); refusal.status != 0) {
        return refusal;
    }
    const unsigned connections = static_cast<unsigned>(tokens.size());
    // Everything is marked and counted before the thread starts, so a second push or start is
    // refused and a finish arriving at once waits for the transfer.
    served->tokenUsed = true;
    served->running = true;
    // These blanks stand for connections made by this side, whose real tokens belong to the sink's
    // agent and travel in the job. Their number is what connections() returns when endTransfer
    // releases the count, and findToken passes over them.
    served->tokens.assign(connections, std::string()); // counts the connections
    served->reserved = true;
    m_running[sink] += connections;
    joinEndedPushers();
    for (unsigned k = 0; k < connections; ++k) {
        // The unconnected pipes are created here and shared with the job, so cutLocked can shut
        // them down while the thread is still connecting.
        served->pipes.emplace_back(new XRWChannelEndSsl());
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Push job{served->pipes, address, port, sink, tokens, std::move(context)};
    m_pushers.emplace_back(std::thread([this, served, job, ended] {
                               pushOut(served, job);
                               *ended = true;
                           }),
                           ended);
    return {};
}

// Uses the job's own list of pipes, since served->pipes may only be touched under m_lock and is
// cleared on the way. Connecting stops at the first pipe that fails.
void XRWAgentEndpointTable::pushOut(const std::shared_ptr<Served>& served, const Push& job) {
    const auto& pipes = job.pipes;
    bool connected = true;
    for (std::size_t k = 0; k < pipes.size() && connected; ++k) {
        XRWMessage message(job.tokens[k]);
        connected = pipes[k]->connect(job.context, job.address, job.port, job.sink,
                                      std::chrono::seconds(30)) == 0 &&
                    pipes[k]->writeMessage(&message) == 0;
    }
    boost::intrusive_ptr<XRWStripedChannelEnd> end;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A cancel takes m_lock too. If it came while the pipes were connecting, it is seen here;
        // if it comes after this block, it finds served->end and cuts that. Without this check, a
        // cancel between the last connect and this point could be missed.
        if (connected && served->cancellation->isCancelled()) {
            setErrorMessage("cancelled");
            connected = false;
        }
        if (!connected) {
            failure = std::string("Can't send to agent ") + job.sink.toString() + ": " +
                      getErrorMessage();
            for (auto& pipe : pipes) {
                pipe->shutdown();
            }
        } else {
            end = new XRWStripedChannelEnd(pipes, XRWStripedChannelEnd::Direction::Send,
                                           std::string(pipes.size() > 1
                                                           ? "Data connections to agent "
                                                           : "Data connection to agent ") +
                                               job.sink.toString());
            served->end = end;
        }
        served->pipes.clear();
    }
    if (!connected) {
        for (auto& pipe : pipes) {
            pipe->closeHandle();
        }
        // Done before endTransfer clears running, so a finish request waiting for that cannot
        // finish the endpoint at the same time.
        served->finishOnce();
        std::lock_guard<std::mutex> lock(m_lock);
        endTransfer(*served, -1, failure, job.sink);
        return;
    }
    Log.put(3, "[xrw-agent] Sending to agent %s over %u data connection(s)",
            job.sink.toString().c_str(), end->connections());
    run(served, end, job.sink);
}

// The returned Answer tells whether the wait itself worked; a failed transfer still gives status
// 0, with its error in out.code and out.text.
XRWAgentEndpointTable::Answer XRWAgentEndpointTable::wait(const XRWEID& owner, std::uint64_t id,
                                                          const std::function<bool()>& stillWanted,
                                                          Result& out) {
    std::unique_lock<std::mutex> lock(m_lock);
    Answer answer;
    auto served = find(owner, id, answer);
    if (!served) {
        return answer;
    }
    while (!served->ended) {
        if (!stillWanted()) {
            return refused(grpc::StatusCode::CANCELLED, "The request was cancelled");
        }
        if (expireLocked(*served)) {
            break;
        }
        // Applies while no connection has come. The endpoint is left as it is, so the peer can
        // connect again with the same tokens and call wait once more.
        if (!served->running && !served->tokenUsed && served->arrived == 0 &&
            !served->refusal.empty()) {
            return refused(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "A data connection was refused: " + served->refusal);
        }
        if (!served->running && !served->tokenUsed && !served->tokens.empty() &&
            Clock::now() > served->tokenExpiry) {
            return refused(grpc::StatusCode::DEADLINE_EXCEEDED,
                           "No data connection came for the token in time");
        }
        // Endings and refusals notify, but a cancelled request or an expired token does not, so
        // the loop wakes at least every 100 ms to test for those. The lock is released meanwhile.
        m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    served->resultInto(out);
    return {};
}

XRWAgentEndpointTable::Answer XRWAgentEndpointTable::complete(const XRWEID& owner, std::uint64_t id,
                                                              Result& out) {
    std::shared_ptr<Served> served;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Answer answer;
        served = find(owner, id, answer);
        if (!served) {
            return answer;
        }
        // The stored code is that of the last step, so once complete has failed, another complete
        // is refused here as well.
        if (!served->ended || served->code != 0 || !served->deserializer) {
            return refused(grpc::StatusCode::FAILED_PRECONDITION,
                           "Only a sink whose transfer succeeded can be completed");
        }
    }
    XRWStreamContext context(served->cancellation);
    setErrorMessage("%s", "");
    // Runs without m_lock, as it is the endpoint's own code; served keeps the endpoint alive. A
    // failure goes into the result, while the request itself still returns status 0.
    int code = dynamic_cast<XRWStreamSink*>(served->deserializer.get())->complete(context);
    std::lock_guard<std::mutex> lock(m_lock);
    served->code = code;
    served->text = code != 0 ? getErrorMessage() : "";
    served->resultInto(out);
    return {};
}

// Ends an endpoint in any state: a running transfer is cancelled and waited for, a partial set is
// cut, and the entry is removed before the endpoint is finished. out carries the result of
// finishing, not that of the transfer.
XRWAgentEndpointTable::Answer XRWAgentEndpointTable::finish(const XRWEID& owner, std::uint64_t id,
                                                            Result& out) {
    std::shared_ptr<Served> served;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        Answer answer;
        served = find(owner, id, answer);
        if (!served) {
            return answer;
        }
        // A transfer still running is cancelled: its pipe is shut down, so it ends at once.
        if (served->running) {
            served->cancellation->cancel(XRWCancellation::Reason::Cancelled, "finished");
            cutLocked(*served);
            // The wait releases m_lock, which the transfer's thread needs in order to reach
            // endTransfer.
            m_changed.wait(lock, [&] { return !served->running; });
        }
        if (served->arrived > 0 && !served->ended && !served->tokenUsed) {
            // Part of a set of connections came: they are cut, and free the peer's count.
            served->tokenExpiry = Clock::time_point();
            expireLocked(*served);
        }
        m_served.erase(id);
    }
    // Runs after the entry has left the table and its transfer has ended, so no new request can
    // reach the endpoint. After a failed transfer this does nothing and the kept result is
    // returned.
    served->finishOnce();
    out.code = served->finishCode;
    out.text = served->finishText;
    // Collected after finishing, so values that the endpoint writes while it finishes are
    // included.
    out.results = served->results();
    return {};
}

// Entries are moved out of the table under the lock and finished after it is released, so the
// other endpoints are not held up. With the default limit of 600 seconds, one last used 601
// seconds ago goes and one at exactly 600 stays.
unsigned XRWAgentEndpointTable::reapIdle() {
    std::vector<std::shared_ptr<Served>> idle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto now = Clock::now();
        for (auto entry = m_served.begin(); entry != m_served.end();) {
            // Run for each entry because a set that stays incomplete may have no waiter to expire
            // it; otherwise its reserved connections would keep counting against the peer.
            expireLocked(*entry->second);
            // A transfer waiting for the rest of its connections is left to its tokens' life.
            bool waiting = entry->second->arrived > 0 && !entry->second->ended;
            if (!entry->second->running && !waiting && now - entry->second->lastUse > m_idleLimit) {
                idle.push_back(entry->second);
                entry = m_served.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (auto& served : idle) {
        served->finishOnce();
    }
    return static_cast<unsigned>(idle.size());
}

// Setting m_stopping first keeps transfer and push from starting anything new while this waits. It
// returns when no transfer in the table is running and the push threads are joined; the endpoints
// themselves are not finished here.
void XRWAgentEndpointTable::cancelAll() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopping = true;
    for (auto& entry : m_served) {
        entry.second->cancellation->cancel(XRWCancellation::Reason::Cancelled, "agent stopping");
        cutLocked(*entry.second);
    }
    m_changed.wait(lock, [&] {
        for (auto& entry : m_served) {
            if (entry.second->running) {
                return false;
            }
        }
        return true;
    });
    // The list is taken over under the lock and joined after it is released, so joining cannot
    // hold up a thread that needs m_lock.
    auto pushers = std::move(m_pushers);
    m_pushers.clear();
    lock.unlock();
    for (auto& pusher : pushers) {
        pusher.first.join();
    }
}

} // namespace XRW
