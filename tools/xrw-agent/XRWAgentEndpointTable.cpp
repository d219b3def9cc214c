// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-agent/XRWAgentEndpointTable.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"
#include "xrw/stream/XRWStreamSink.h"
#include "xrw/stream/XRWStreamSource.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vector>

namespace XRW {

namespace {

using Clock = std::chrono::steady_clock;
// Added to the steady clock when start() makes a token, so changes to the wall clock don't move
// the expiry. A token made at second 100 is accepted up to and including second 130, since
// transfer() refuses only when now is greater than the expiry.
const std::chrono::seconds kTokenLife(30);

XRWAgentEndpointTable::Answer refused(grpc::StatusCode status, std::string text) {
    return {static_cast<int>(status), std::move(text)};
}

} // namespace

// One endpoint from open() until finish() or reapIdle() takes it out of the map. The flags move
// one way: a token is given by start(), tokenUsed and running are set when a transfer begins, then
// running drops and ended rises in endTransfer(). push() skips the token and sets tokenUsed
// directly. m_lock guards these flags. Entries are held by shared_ptr, so a thread that looked one
// up can go on using it after it leaves the map.
struct XRWAgentEndpointTable::Served {
    XRWEID owner;
    XRWHaulRole role = XRWHaulRole::Serializer;
    boost::intrusive_ptr<XRWHaulSerializerPrototype> serializer;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> deserializer;
    boost::shared_ptr<XRWParameterRecord> params;
    std::string token;
    // The peer that must present the token. It can differ from the owner, when start() is told
    // that another peer will make the data connection.
    XRWEID tokenPeer;
    Clock::time_point tokenExpiry;
    // Stays true once set, which makes a token good for one transfer. The token itself is kept, so
    // a second connection with it still finds this entry and is refused by this flag.
    bool tokenUsed = false;
    bool running = false;
    bool ended = false;
    // Result of the transfer at first; for a sink, complete() later replaces it and the text with
    // its own result.
    int code = 0;
    std::string text;
    boost::intrusive_ptr<XRWCancellation> cancellation{new XRWCancellation()};
    // Set only while a transfer runs, so that finish() and cancelAll() can shut it down from
    // another thread.
    boost::intrusive_ptr<XRWChannelEndSsl> pipe;
    Clock::time_point lastUse = Clock::now();
    // Finished already (after a failed transfer), with the result of that finish.
    bool finished = false;
    int finishCode = 0;
    std::string finishText;

    // Finishes the endpoint once; the result of that first finish is kept.
    void finishOnce() {
        if (finished) {
            return;
        }
        // Replaces any message left by earlier work, so the text kept below isn't that of an older
        // error.
        setErrorMessage("%s", "");
        finishCode = serializer ? serializer->finish() : deserializer->finish();
        finishText = finishCode != 0 ? getErrorMessage() : "";
        finished = true;
    }

    // Call with m_lock held once the entry is shared: code and text are written under it.
    void resultInto(Result& out) const {
        out.code = code;
        out.text = text;
        out.results = params ? params->values() : std::map<std::string, std::string>();
    }
};

XRWAgentEndpointTable::XRWAgentEndpointTable(unsigned maxHauls, unsigned maxPerPeer,
                                             std::chrono::seconds idleLimit)
    : m_maxHauls(maxHauls)
    , m_maxPerPeer(maxPerPeer)
    , m_idleLimit(idleLimit) {}

// Pusher threads hold a raw pointer to this table, so they must have ended before its members go.
XRWAgentEndpointTable::~XRWAgentEndpointTable() {
    cancelAll();
}

// The caller must hold m_lock. On failure it returns null and fills answer with the refusal to
// pass on; on success answer is left as it was.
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
    // Touched only after the owner check, so requests from other peers can't keep an endpoint from
    // being reaped.
    found->second->lastUse = Clock::now();
    return found->second;
}

XRWAgentEndpointTable::Answer
XRWAgentEndpointTable::open(const XRWEID& owner, XRWHaulKind kind, XRWHaulRole role,
                            const std::string& name,
                            const std::map<std::string, std::string>& parameters, std::uint64_t& id,
                            std::uint64_t& expectedSize) {
    {
        // Tested before anything is built, so a refused request creates no endpoint. The lock is
        // then dropped, because looking up, creating and initialising an endpoint shouldn't block
        // the other calls.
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
    auto& factory = XRWFunctionality<XRWHaulControlFactory>::kit();
    // A common base pointer for create(), init() and finish(), whichever role was asked for. Left
    // null, it means that nothing usable was found.
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint;
    if (role == XRWHaulRole::Serializer) {
        served->serializer =
            XRWHaulRegistries::serializer(factory, kind)
                .getLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), name);
        endpoint = served->serializer;
        // An endpoint that can't stream is treated as not found. This test, and its twin for sinks
        // below, is what lets run() and complete() use the result of their dynamic_cast without a
        // null check.
        if (served->serializer && !dynamic_cast<XRWStreamSource*>(served->serializer.get())) {
            endpoint.reset();
        }
    } else if (role == XRWHaulRole::Deserializer) {
        served->deserializer =
            XRWHaulRegistries::deserializer(factory, kind)
                .getLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), name);
        endpoint = served->deserializer;
        if (served->deserializer && !dynamic_cast<XRWStreamSink*>(served->deserializer.get())) {
            endpoint.reset();
        }
    } else {
        return refused(grpc::StatusCode::INVALID_ARGUMENT,
                       "Only serializers and deserializers are served");
    }
    if (!endpoint) {
        return refused(grpc::StatusCode::NOT_FOUND, std::string("No streaming ") + toString(role) +
                                                        " of kind " + toString(kind) + " named \"" +
                                                        name + "\" on this agent");
    }
    setErrorMessage("%s", "");
    if (endpoint->create() != 0) {
        return refused(grpc::StatusCode::FAILED_PRECONDITION, getErrorMessage());
    }
    if (endpoint->init(boost::shared_ptr<XRWConnectionInfo>(new XRWConnectionInfo()),
                       served->params) != 0) {
        // The message is copied before finish(), which may replace it. An endpoint that was
        // created but failed init() still has to be finished here, as it never enters the table.
        std::string text = getErrorMessage();
        endpoint->finish();
        return refused(grpc::StatusCode::FAILED_PRECONDITION, text);
    }
    // Only a source can tell a size; for a sink the caller gets 0.
    expectedSize = served->serializer
                       ? dynamic_cast<XRWStreamSource*>(served->serializer.get())->expectedSize()
                       : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    // The id is taken only after everything succeeded, and the counter only goes up, so a finished
    // endpoint's id isn't handed to the next one.
    id = m_next++;
    m_served[id] = served;
    return {};
}

// Hands out the one token for this endpoint. A second call is refused even if the first token
// expired unused, because the stored token is never cleared.
XRWAgentEndpointTable::Answer XRWAgentEndpointTable::start(const XRWEID& owner, std::uint64_t id,
                                                           std::string& token,
                                                           const XRWEID* forPeer) {
    std::lock_guard<std::mutex> lock(m_lock);
    Answer answer;
    auto served = find(owner, id, answer);
    if (!served) {
        return answer;
    }
    if (served->tokenUsed || !served->token.empty()) {
        return refused(grpc::StatusCode::FAILED_PRECONDITION,
                       "The transfer of endpoint " + std::to_string(id) + " was started already");
    }
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return refused(grpc::StatusCode::INTERNAL, "No random bytes for a token");
    }
    // Assigned with an explicit length: the token is 32 raw bytes, not text, and a zero byte among
    // them must not cut it short.
    served->token.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    served->tokenPeer = forPeer != nullptr ? *forPeer : owner;
    served->tokenExpiry = Clock::now() + kTokenLife;
    token = served->token;
    return {};
}

// Blocks until the transfer is over. True means that it ran, not that it succeeded: its result is
// read through wait(). False means that it never began, with the cause in reason and the pipe left
// open for the caller.
bool XRWAgentEndpointTable::transfer(const std::string& token,
                                     boost::intrusive_ptr<XRWChannelEndSsl> pipe,
                                     std::string& reason) {
    std::shared_ptr<Served> served;
    XRWEID peer = pipe->getPeerEID();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& entry : m_served) {
            const std::string& known = entry.second->token;
            // Entries without a token are skipped, so an empty token matches none of them.
            // CRYPTO_memcmp takes a time that doesn't depend on where the bytes differ, and needs
            // equal lengths, hence the size test first.
            if (known.size() == token.size() && !known.empty() &&
                CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0) {
                served = entry.second;
            }
        }
        if (m_stopping) {
            reason = "the agent is stopping";
            return false;
        }
        if (!served || served->tokenUsed || Clock::now() > served->tokenExpiry) {
            reason = "unknown, used or expired data token";
            return false;
        }
        if (served->tokenPeer != peer) {
            reason = "the data token belongs to another peer";
            return false;
        }
        // A peer seen for the first time gets a count of 0 from operator[]. With a limit of 2,
        // counts 0 and 1 pass and a third concurrent transfer is refused.
        if (m_running[peer] >= m_maxPerPeer) {
            reason = "the peer has " + std::to_string(m_maxPerPeer) +
                     " transfers running already (/system/agent/max_connections_per_peer)";
            return false;
        }
        // Marked only after every check passed, so a peer refused for its limit can try the same
        // token again until it expires. Doing it under the same lock as the checks keeps two
        // connections from both claiming the token.
        served->tokenUsed = true;
        served->running = true;
        served->pipe = pipe;
        ++m_running[peer];
    }
    run(served, pipe, peer);
    return true;
}

// Moves the data without holding m_lock. The caller must have set running and counted the transfer
// under the same peer, since endTransfer() takes both back. While running is set, reapIdle() skips
// the entry and finish() waits, so the endpoint stays with this thread.
void XRWAgentEndpointTable::run(const std::shared_ptr<Served>& served,
                                boost::intrusive_ptr<XRWChannelEndSsl> pipe, const XRWEID& peer) {
    XRWStreamContext context(served->cancellation);
    setErrorMessage("%s", "");
    int code;
    if (served->serializer) {
        XRWBufferedChannelEnd out(pipe);
        code = dynamic_cast<XRWStreamSource*>(served->serializer.get())->send(out, context);
        // Bytes may still sit in the buffer when send() succeeds, so a failed flush makes the
        // whole transfer fail.
        if (code == 0 && out.flush() != 0) {
            code = -1;
        }
    } else {
        code = dynamic_cast<XRWStreamSink*>(served->deserializer.get())->receive(*pipe, context);
    }
    // Read before the pipe is shut down and before finishOnce(), which overwrites the message.
    std::string text = code != 0 ? getErrorMessage() : "";
    if (code != 0) {
        // A failed source must not look like a whole stream to the peer.
        pipe->shutdown();
    }
    pipe->closeHandle();
    if (code != 0) {
        // Nothing can follow a failed transfer: the endpoint is finished now (a sink drops
        // its temporary), not when its peer asks, which may be never when the peer's host
        // is cut off. Its result is kept for the peer's Wait and Finish.
        served->finishOnce();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Idle time counts from the end of the transfer. With a limit of 60 seconds, a transfer of ten
    // minutes would otherwise leave the endpoint due for reaping the moment it ended.
    served->lastUse = Clock::now();
    endTransfer(*served, code, text, peer);
}

// Call with m_lock held. The peer must be the key that was counted up: the connecting peer for
// transfer(), the sink agent for push(). The notify wakes wait(), finish() and cancelAll(), which
// all watch these flags.
void XRWAgentEndpointTable::endTransfer(Served& served, int code, const std::string& text,
                                        const XRWEID& peer) {
    served.code = code;
    served.text = text;
    served.running = false;
    served.ended = true;
    served.pipe.reset();
    --m_running[peer];
    m_changed.notify_all();
}

// Returns as soon as the thread is started; a failure to connect or send shows up later through
// wait(). The caller's token is one for the sink agent and isn't stored in this entry.
XRWAgentEndpointTable::Answer
XRWAgentEndpointTable::push(const XRWEID& owner, std::uint64_t id, const std::string& address,
                            std::uint16_t port, const XRWEID& sink, const std::string& token,
                            boost::intrusive_ptr<XRWSslContext> context) {
    std::shared_ptr<Served> served;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Answer answer;
        served = find(owner, id, answer);
        if (!served) {
            return answer;
        }
        if (m_stopping) {
            return refused(grpc::StatusCode::UNAVAILABLE, "The agent is stopping");
        }
        if (!served->serializer || served->tokenUsed || !served->token.empty()) {
            return refused(grpc::StatusCode::FAILED_PRECONDITION,
                           "Only a source whose transfer has not started can send to an agent");
        }
        if (m_running[sink] >= m_maxPerPeer) {
            return refused(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "Too many transfers to agent " + sink.toString());
        }
        // Takes the place of start() and transfer() for this endpoint: from here on both start()
        // and another push() are refused.
        served->tokenUsed = true;
        served->running = true;
        ++m_running[sink];
        // Collects threads of earlier pushes. Joining under m_lock can't deadlock: a thread raises
        // its flag when it has no more need to take the lock, and on its failure path raises it
        // while holding the lock, so it is seen only after release.
        for (auto pusher = m_pushers.begin(); pusher != m_pushers.end();) {
            if (*pusher->second) {
                pusher->first.join();
                pusher = m_pushers.erase(pusher);
            } else {
                ++pusher;
            }
        }
        served->pipe = new XRWChannelEndSsl();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // The thread gets its own reference, because served->pipe is shared state that must be
        // read under m_lock.
        boost::intrusive_ptr<XRWChannelEndSsl> pipe = served->pipe;
        m_pushers.emplace_back(
            std::thread([this, served, pipe, address, port, sink, token, context, ended] {
                XRWMessage message(token);
                // The token goes out as the first message on the connection, ahead of the data
                // that run() sends.
                bool connected =
                    pipe->connect(context, address, port, sink, std::chrono::seconds(30)) == 0 &&
                    pipe->writeMessage(&message) == 0;
                // A cancel may arrive while the connection is being made. Checked here, it ends
                // the push before any data is sent, even if connecting succeeded.
                if (connected && served->cancellation->isCancelled()) {
                    setErrorMessage("cancelled");
                    connected = false;
                }
                if (!connected) {
                    // The text is built before finishOnce() can replace the message it quotes.
                    std::string text = std::string("Can't send to agent ") + sink.toString() +
                                       ": " + getErrorMessage();
                    pipe->closeHandle();
                    served->finishOnce();
                    std::lock_guard<std::mutex> lock(m_lock);
                    endTransfer(*served, -1, text, sink);
                    *ended = true;
                    return;
                }
                run(served, pipe, sink);
                *ended = true;
            }),
            ended);
    }
    return {};
}

// Fills out only once the transfer has ended; a failed transfer still gives a plain answer, with
// its code in out. The callback runs with m_lock held, so it must not call back into this table.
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
        // Applies only to a token that was handed out and not yet used. An endpoint that was never
        // started has no expiry and waits until the caller gives up.
        if (!served->running && !served->tokenUsed && !served->token.empty() &&
            Clock::now() > served->tokenExpiry) {
            return refused(grpc::StatusCode::DEADLINE_EXCEEDED,
                           "No data connection came for the token in time");
        }
        // The lock is released while waiting. The 100 ms limit is needed because neither a
        // cancelled request nor an expiring token notifies the condition.
        m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    served->resultInto(out);
    return {};
}

// Second step for a sink, after its data arrived whole. A sink whose transfer failed is refused,
// as run() has finished it already.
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
        if (!served->ended || served->code != 0 || !served->deserializer) {
            return refused(grpc::StatusCode::FAILED_PRECONDITION,
                           "Only a sink whose transfer succeeded can be completed");
        }
    }
    XRWStreamContext context(served->cancellation);
    setErrorMessage("%s", "");
    int code = dynamic_cast<XRWStreamSink*>(served->deserializer.get())->complete(context);
    std::lock_guard<std::mutex> lock(m_lock);
    // Overwrites the transfer's result, so a later wait() reports how completing went, and a
    // failed completion can't be tried again.
    served->code = code;
    served->text = code != 0 ? getErrorMessage() : "";
    served->resultInto(out);
    return {};
}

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
            if (served->pipe) {
                served->pipe->shutdown();
            }
            // Waiting releases m_lock, which endTransfer() needs in order to clear running.
            m_changed.wait(lock, [&] { return !served->running; });
        }
        // Erased only after the transfer ended, so cancelAll() can still see and wait for it until
        // then.
        m_served.erase(id);
    }
    served->finishOnce();
    // Reports the result of finishing, not that of the transfer, which wait() gives. After a
    // failed transfer this is the result kept from the early finish.
    out.code = served->finishCode;
    out.text = served->finishText;
    out.results = served->params->values();
    return {};
}

// Drops endpoints whose peer went silent, including those that ended and were never finished.
// Running ones are passed over however long they take. They leave the map under the lock but are
// finished after it, so no other call can look them up meanwhile.
unsigned XRWAgentEndpointTable::reapIdle() {
    std::vector<std::shared_ptr<Served>> idle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto now = Clock::now();
        for (auto entry = m_served.begin(); entry != m_served.end();) {
            if (!entry->second->running && now - entry->second->lastUse > m_idleLimit) {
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

// Calling it again is harmless: nothing is running by then and the list of pushers is empty, so
// the destructor can follow an explicit call.
void XRWAgentEndpointTable::cancelAll() {
    std::unique_lock<std::mutex> lock(m_lock);
    // Set before the wait, under the same lock, so transfer() and push() can't start anything new
    // while the running ones drain.
    m_stopping = true;
    for (auto& entry : m_served) {
        entry.second->cancellation->cancel(XRWCancellation::Reason::Cancelled, "agent stopping");
        if (entry.second->pipe) {
            entry.second->pipe->shutdown();
        }
    }
    m_changed.wait(lock, [&] {
        for (auto& entry : m_served) {
            if (entry.second->running) {
                return false;
            }
        }
        return true;
    });
    auto pushers = std::move(m_pushers);
    // A moved-from container has no specified content; clearing it gives a known empty list.
    m_pushers.clear();
    // Released before joining, so other calls aren't held up while the threads wind down.
    lock.unlock();
    for (auto& pusher : pushers) {
        pusher.first.join();
    }
}

} // namespace XRW
