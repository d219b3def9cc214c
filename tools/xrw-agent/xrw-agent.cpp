// SPDX-License-Identifier: Apache-2.0
// xrw-agent: the daemon that serves a host's haul endpoints to other hosts' agents.
//
// Runs in the foreground and logs to standard error (as systemd expects of a service);
// SIGTERM or SIGINT stops it cleanly: it stops accepting, lets running requests end (at most
// 3 s; gRPC holds a stop that long while a peer keeps its channel open), unloads its
// modules and exits 0. Control requests are gRPC with mutual TLS: every peer presents a
// certificate signed by the configured CA that names an EID of the allow list, or the
// handshake fails.
#include "tools/xrw-agent/XRWAgentEndpointTable.h"
#include "tools/xrw-agent/XRWAgentSettings.h"
#include "xrw/agent/XRWAgentControl.grpc.pb.h"
#include "xrw/agent/XRWAgentCredentials.h"
#include "xrw/agent/XRWChannelEndSsl.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWSslContext.h"
#include "xrw/runtime/XRWTcpListener.h"

#include <boost/program_options.hpp>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <thread>

namespace {

namespace po = boost::program_options;
using XRW::Log;

// The EID of the peer that sent a request, from its certificate: OK with `eid` set, or
// UNAUTHENTICATED with the reason.
grpc::Status callerOf(grpc::ServerContext* context, XRW::XRWEID& eid) {
    // The values are references into the auth context with an explicit length, so the first one is
    // copied into a string by data and size rather than read as a C string.
    auto certificates = context->auth_context()->FindPropertyValues("x509_pem_cert");
    std::string error;
    if (certificates.empty()) {
        error = "the request carries no peer certificate";
    } else if (XRW::XRWSslContext::certificateEID(
                   std::string(certificates.front().data(), certificates.front().size()), eid,
                   error)) {
        return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, error);
}

// Answer already carries gRPC code numbers, so the cast needs no table. The text is dropped when
// the status is 0.
grpc::Status statusOf(const XRW::XRWAgentEndpointTable::Answer& answer) {
    return answer.status == 0
               ? grpc::Status::OK
               : grpc::Status(static_cast<grpc::StatusCode>(answer.status), answer.text);
}

// The code here is the outcome of the haul's own step, separate from the gRPC status that says
// whether the request itself was accepted.
void fillResult(const XRW::XRWAgentEndpointTable::Result& result, xrw::agent::ResultReply* reply) {
    reply->set_code(result.code);
    reply->set_text(result.text);
    for (const auto& entry : result.results) {
        (*reply->mutable_results())[entry.first] = entry.second;
    }
}

// Answers the control requests by turning each into a call on the endpoint table. gRPC may run
// these methods on several threads at once: the fields are set in the constructor and only read
// afterwards, and the shared state lives in the table, which does its own locking. Each method
// that works on an endpoint first takes the caller's EID from its certificate, never from the
// request, because the table decides ownership by that EID.
class ControlService final : public xrw::agent::XRWAgentControl::Service {
public:
    // `table` is kept by reference and must outlive the service; run() declares it earlier for
    // that reason.
    ControlService(const XRW::XRWEID& own, XRW::XRWAgentEndpointTable& table,
                   std::uint16_t dataPort, boost::intrusive_ptr<XRW::XRWSslContext> context)
        : m_own(own)
        , m_table(table)
        , m_dataPort(dataPort)
        , m_context(std::move(context)) {}

    grpc::Status Open(grpc::ServerContext* context, const xrw::agent::OpenRequest* request,
                      xrw::agent::OpenReply* reply) override {
        XRW::XRWEID caller;
        if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
            return refused;
        }
        XRW::XRWHaulKind kind;
        // The kind is text from the peer, so at most 64 characters of it are echoed in the error.
        if (!XRW::parseHaulKind(request->kind(), &kind)) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Unknown kind \"" + request->kind().substr(0, 64) + "\"");
        }
        XRW::XRWHaulRole role;
        // The match is exact, including case: "serializer" is refused.
        if (request->role() == "Serializer") {
            role = XRW::XRWHaulRole::Serializer;
        } else if (request->role() == "Deserializer") {
            role = XRW::XRWHaulRole::Deserializer;
        } else {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "The role must be Serializer or Deserializer");
        }
        std::map<std::string, std::string> parameters(request->parameters().begin(),
                                                      request->parameters().end());
        // Both start at 0 so that the reply has defined values even if the table sets neither.
        std::uint64_t id = 0;
        std::uint64_t expected = 0;
        auto answer = m_table.open(caller, kind, role, request->name(), parameters, id, expected);
        // Throughout the daemon, level 3 marks normal progress, 2 a refusal or warning, and 1 an
        // error that stops the start.
        Log.put(answer.status == 0 ? 3 : 2, "[xrw-agent] Open %s %s \"%s\" for %s: %s",
                request->kind().c_str(), request->role().c_str(), request->name().c_str(),
                caller.toString().c_str(), answer.status == 0 ? "ok" : answer.text.c_str());
        reply->set_endpoint(id);
        reply->set_expected_size(expected);
        return statusOf(answer);
    }

    grpc::Status Start(grpc::ServerContext* context, const xrw::agent::StartRequest* request,
                       xrw::agent::StartReply* reply) override {
        XRW::XRWEID caller;
        if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
            return refused;
        }
        XRW::XRWEID forPeer;
        // An empty for_eid means that the caller itself will connect; the table is then given null
        // and binds the tokens to the owner. A non-empty one that doesn't parse is refused before
        // any token is made.
        if (!request->for_eid().empty() && forPeer.fromString(request->for_eid().c_str()) != 0) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "for_eid is not an EID");
        }
        std::vector<std::string> tokens;
        auto answer = m_table.start(caller, request->endpoint(), request->connections(), tokens,
                                    request->for_eid().empty() ? nullptr : &forPeer);
        // Only the answer's text is logged here, as the tokens must stay out of the log.
        if (answer.status != 0) {
            Log.put(2, "[xrw-agent] Start of endpoint %llu for %s: %s",
                    static_cast<unsigned long long>(request->endpoint()), caller.toString().c_str(),
                    answer.text.c_str());
        }
        // The first token has a field of its own and the others follow in the stripe list. With
        // three connections, token holds tokens[0] and stripe_tokens holds tokens[1] and
        // tokens[2]. If there are no tokens, the loop sets nothing.
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (k == 0) {
                reply->set_token(tokens[k]);
            } else {
                reply->add_stripe_tokens(tokens[k]);
            }
        }
        reply->set_data_port(m_dataPort);
        return statusOf(answer);
    }

    grpc::Status Push(grpc::ServerContext* context, const xrw::agent::PushRequest* request,
                      xrw::agent::PushReply*) override {
        // This caller is the owner of the source endpoint; the sink agent, read from the request
        // below, is the host that will be dialled.
        XRW::XRWEID caller;
        if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
            return refused;
        }
        XRW::XRWEID sink;
        // The range is checked before the cast to 16 bits below, which would otherwise turn 65536
        // into 0 and 65537 into 1.
        if (sink.fromString(request->eid().c_str()) != 0 || request->data_port() == 0 ||
            request->data_port() > 65535) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "A push needs the sink agent's EID and data port");
        }
        // Puts the list back in the order in which Start split it: the single token first, then
        // the stripe tokens. The table opens one connection per token, so the length of this list
        // sets the number of connections.
        std::vector<std::string> tokens{request->token()};
        tokens.insert(tokens.end(), request->stripe_tokens().begin(),
                      request->stripe_tokens().end());
        auto answer =
            m_table.push(caller, request->endpoint(), request->address(),
                         static_cast<std::uint16_t>(request->data_port()), sink, tokens, m_context);
        // "started" is all that can be said here: the sending runs on a thread of the table, and
        // its outcome is learnt through Wait.
        Log.put(answer.status == 0 ? 3 : 2, "[xrw-agent] Push of endpoint %llu to %s for %s: %s",
                static_cast<unsigned long long>(request->endpoint()), sink.toString().c_str(),
                caller.toString().c_str(), answer.status == 0 ? "started" : answer.text.c_str());
        return statusOf(answer);
    }

    grpc::Status Wait(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                      xrw::agent::ResultReply* reply) override {
        // The table polls the inner lambda while it waits. Once the client cancels or its
        // connection is lost, IsCancelled turns true and the wait gives up, which frees this gRPC
        // thread. Capturing `context` by pointer is enough, since it lives until the handler
        // returns.
        return withResult(context, request, reply, [&](const XRW::XRWEID& caller, auto& out) {
            return m_table.wait(
                caller, request->endpoint(), [context] { return !context->IsCancelled(); }, out);
        });
    }

    grpc::Status Complete(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                          xrw::agent::ResultReply* reply) override {
        return withResult(context, request, reply, [&](const XRW::XRWEID& caller, auto& out) {
            return m_table.complete(caller, request->endpoint(), out);
        });
    }

    grpc::Status Finish(grpc::ServerContext* context, const xrw::agent::EndpointRequest* request,
                        xrw::agent::ResultReply* reply) override {
        return withResult(context, request, reply, [&](const XRW::XRWEID& caller, auto& out) {
            return m_table.finish(caller, request->endpoint(), out);
        });
    }

    // Touches no endpoint, so it needs no caller EID; the TLS handshake has already limited who
    // can ask. It lists what the module catalog holds at the moment of the call.
    grpc::Status Describe(grpc::ServerContext*, const xrw::agent::DescribeRequest*,
                          xrw::agent::DescribeReply* reply) override {
        reply->set_eid(m_own.toString());
        reply->set_version(XRW_AGENT_VERSION);
        for (const auto& entry : XRW::XRWModuleCatalog::instance().entries()) {
            auto* out = reply->add_entries();
            out->set_kind(XRW::toString(entry.kind));
            out->set_role(XRW::toString(entry.role));
            out->set_name(entry.name);
            out->set_description(entry.description);
            out->set_module(entry.module.name);
        }
        return grpc::Status::OK;
    }

private:
    // The common frame of Wait, Complete and Finish: identify the caller, run `step` with that EID
    // and an empty Result, then copy the Result into the reply. The step isn't run when the caller
    // can't be identified.
    template <class Step>
    grpc::Status withResult(grpc::ServerContext* context, const xrw::agent::EndpointRequest*,
                            xrw::agent::ResultReply* reply, Step step) {
        XRW::XRWEID caller;
        if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
            return refused;
        }
        XRW::XRWAgentEndpointTable::Result out;
        auto answer = step(caller, out);
        // The result is copied whatever the answer's status; an untouched Result gives code 0, so
        // the gRPC status must be looked at first.
        fillResult(out, reply);
        return statusOf(answer);
    }

    XRW::XRWEID m_own;
    XRW::XRWAgentEndpointTable& m_table;
    std::uint16_t m_dataPort;
    boost::intrusive_ptr<XRW::XRWSslContext> m_context;
};

// Accepts data connections (TLS pipes from allowed peers), reads each one's token (within
// 10 s) and runs its transfer on a thread of its own.
class DataPlane {
public:
    DataPlane(XRW::XRWAgentEndpointTable& table, boost::intrusive_ptr<XRW::XRWSslContext> context,
              std::vector<XRW::XRWEID> allowed, unsigned maxConnections)
        : m_table(table)
        , m_context(std::move(context))
        , m_allowed(std::move(allowed))
        , m_maxConnections(maxConnections) {}

    // run() also returns early on some failures after listen(), and the threads must be joined
    // then too. After an explicit stop() this second call finds nothing left to join.
    ~DataPlane() { stop(); }

    // On -1 no thread has been started and the reason is in getErrorMessage(). The acceptor starts
    // only once the listener is bound, so port() gives the real port as soon as this returns 0.
    int listen(const std::string& address, std::uint16_t port) {
        if (m_listener.listen(address, port) != 0) {
            return -1;
        }
        m_acceptor = std::thread([this] { acceptLoop(); });
        return 0;
    }

    std::uint16_t port() const { return m_listener.getPort(); }

    // Joins every thread, so it blocks until the running transfers end; run() calls cancelAll() on
    // the table first to cut them short.
    void stop() {
        m_stopping = true;
        m_listener.shutdown();
        // The acceptor must be gone before the loop below: m_workers has no lock, and until this
        // join the acceptor may still add to it or erase from it.
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        for (auto& worker : m_workers) {
            worker.first.join();
        }
        m_workers.clear();
    }

private:
    // Runs on the single acceptor thread. The 500 ms limit on accept() makes the loop double as a
    // timer: ended workers are joined and idle endpoints finished even when nobody connects, and
    // m_stopping is looked at again at least that often while idle.
    void acceptLoop() {
        while (!m_stopping) {
            std::string peer;
            auto socket = m_listener.accept(std::chrono::milliseconds(500), &peer);
            reap();
            if (unsigned reaped = m_table.reapIdle()) {
                Log.put(2, "[xrw-agent] Finished %u endpoint(s) left idle by their peer", reaped);
            }
            if (!socket) {
                continue;
            }
            // Only this thread raises m_active and workers only lower it, so nothing can slip in
            // between this test and the increment, and the limit can't be passed.
            if (m_active >= m_maxConnections) {
                Log.put(2, "[xrw-agent] Refused data connection from %s: %u connections open",
                        peer.c_str(), m_maxConnections);
                continue;
            }
            // Counted before the thread exists, so the next pass of the loop already sees this
            // worker.
            ++m_active;
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The worker captures `this`, which holds because stop() joins it before the members
            // go. `done` is shared between the thread and the list entry, and is set as the last
            // step, after the count is lowered.
            m_workers.push_back({std::thread([this, socket, peer, done] {
                                     serve(socket, peer);
                                     --m_active;
                                     *done = true;
                                 }),
                                 done});
        }
    }

    // Joins the workers that have ended.
    void reap() {
        // Only workers whose flag is set are joined, so the acceptor isn't held up by a running
        // transfer. erase() gives the next entry, hence no increment in that branch.
        for (auto worker = m_workers.begin(); worker != m_workers.end();) {
            if (*worker->second) {
                worker->first.join();
                worker = m_workers.erase(worker);
            } else {
                ++worker;
            }
        }
    }

    // The whole life of one worker: TLS handshake, token, transfer. Each step that waits for a
    // peer not yet matched to a transfer has a 10 s limit, so a silent connection can't keep its
    // place in m_active for long.
    void serve(std::shared_ptr<XRW::XRWHandle> socket, const std::string& peer) {
        boost::intrusive_ptr<XRW::XRWChannelEndSsl> pipe(new XRW::XRWChannelEndSsl());
        // The handshake also checks the peer against m_allowed, so below this line getPeerEID() is
        // an authenticated EID, the one that the table compares with the token's.
        if (pipe->accept(m_context, socket, m_allowed, std::chrono::seconds(10)) != 0) {
            Log.put(2, "[xrw-agent] Refused data connection from %s: %s", peer.c_str(),
                    XRW::getErrorMessage());
            return;
        }
        pollfd watch{pipe->getHandle()->descriptor(), POLLIN, 0};
        XRW::XRWMessage* message = nullptr;
        // poll() gives 0 on timeout and -1 on failure; in both cases the || skips recvMessage(),
        // which could otherwise block with nothing to read.
        if (::poll(&watch, 1, 10000) <= 0 || pipe->recvMessage(message) != 0) {
            Log.put(2, "[xrw-agent] Refused data connection from %s (EID %s): no token in time",
                    peer.c_str(), pipe->getPeerEID().toString().c_str());
            pipe->shutdown();
            return;
        }
        // The token is copied out before the message, which belongs to this function after
        // recvMessage(), is deleted.
        std::string token = message->getPayload();
        delete message;
        std::string reason;
        // True means that the table has taken the pipe: either the transfer has run here, on this
        // thread, or the pipe is kept until the rest of its set comes. It must not be shut down
        // then. On false the pipe is still this function's to close, and the token remains usable
        // for another try.
        if (!m_table.transfer(token, pipe, reason)) {
            Log.put(2, "[xrw-agent] Refused data connection from %s (EID %s): %s", peer.c_str(),
                    pipe->getPeerEID().toString().c_str(), reason.c_str());
            pipe->shutdown();
        }
    }

    XRW::XRWAgentEndpointTable& m_table;
    boost::intrusive_ptr<XRW::XRWSslContext> m_context;
    std::vector<XRW::XRWEID> m_allowed;
    unsigned m_maxConnections;
    XRW::XRWTcpListener m_listener;
    std::thread m_acceptor;
    // Touched by the acceptor thread alone until stop() has joined it, hence no lock.
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> m_workers;
    // Workers that haven't finished yet, from just before their start until serve() returns.
    std::atomic<unsigned> m_active{0};
    std::atomic<bool> m_stopping{false};
};

// Returns the process's exit code: 1 when the agent can't start, 0 after a valid check or a clean
// stop. The configuration must be loaded first, because the settings and the credentials are both
// read from it.
int run(const std::string& configPath, bool checkOnly) {
    if (XRW::XRWConfigurationStore::loadFile(configPath) != 0) {
        Log.put(1, "[xrw-agent] %s", XRW::getErrorMessage());
        return 1;
    }
    XRW::XRWAgentSettings settings;
    std::string error;
    if (!settings.read(&error)) {
        Log.put(1, "[xrw-agent] Bad configuration %s: %s", configPath.c_str(), error.c_str());
        return 1;
    }
    XRW::XRWAgentCredentials credentials;
    if (!credentials.loadFromConfiguration(&error)) {
        Log.put(1, "[xrw-agent] %s", error.c_str());
        return 1;
    }
    // Peers know this agent by its certificate, so a configured EID that differs would make
    // Describe report an identity that no handshake confirms.
    if (credentials.getOwnEID() != settings.eid) {
        Log.put(1, "[xrw-agent] The certificate names EID %s, but /system/agent/eid is %s",
                credentials.getOwnEID().toString().c_str(), settings.eid.toString().c_str());
        return 1;
    }
    // Only a warning: an empty list is a valid configuration that lets nobody in.
    if (settings.allowed.empty()) {
        Log.put(2, "[xrw-agent] /system/agent/allow names no peer: every peer is refused");
    }
    // The check ends before signals, modules and sockets are touched, so it can run beside a live
    // agent, but it doesn't show whether the modules load or the ports are free.
    if (checkOnly) {
        Log.put(3, "[xrw-agent] Configuration %s is valid", configPath.c_str());
        return 0;
    }

    // Signals are taken by one thread with sigwait; blocked before any other thread starts
    // so that none of gRPC's threads receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    XRW::XRWModuleLoader loader;
    auto loaded = settings.moduleDirectories.empty() ? loader.loadAll()
                                                     : loader.loadAll(settings.moduleDirectories);
    // A module that fails to load is logged and skipped; the agent still serves what the others
    // provide.
    for (const auto& result : loaded) {
        if (result.ok) {
            Log.put(3, "[xrw-agent] Loaded module %s", result.path.c_str());
        } else {
            Log.put(2, "[xrw-agent] Can't load module %s: %s", result.path.c_str(),
                    result.reason.c_str());
        }
    }

    // Declared before `data` and `service`, which hold references to it; locals are destroyed in
    // reverse order, so it outlives both on every return path.
    XRW::XRWAgentEndpointTable table(settings.maxHauls, settings.maxConnectionsPerPeer,
                                     std::chrono::seconds(settings.idleTimeout));
    // Every haul may hold up to 16 data connections (at most the per-peer limit), and a
    // connection that comes without a valid token holds a thread until it is refused.
    unsigned perHaul =
        std::min(XRW::XRWStripedChannelEnd::m_maxConnections, settings.maxConnectionsPerPeer);
    // With the defaults of 16 hauls and 8 connections per peer, perHaul is 8 and the limit is 16 *
    // (8 + 1) + 2 = 146 connections.
    DataPlane data(table, credentials.getSslContext(), settings.allowed,
                   settings.maxHauls * (perHaul + 1) + 2);
    // Must come before the control service is built: with data_port 0 the system picks the port
    // here, and Start has to tell peers that number, not 0.
    if (data.listen(settings.listen, settings.dataPort) != 0) {
        Log.put(1, "[xrw-agent] %s", XRW::getErrorMessage());
        return 1;
    }
    ControlService service(settings.eid, table, data.port(), credentials.getSslContext());
    grpc::ServerBuilder builder;
    // An address with a colon is IPv6 and needs brackets, or its last group would run into the
    // port: "::1" with port 4433 becomes "[::1]:4433".
    std::string address = settings.listen.find(':') != std::string::npos
                              ? "[" + settings.listen + "]"
                              : settings.listen;
    int boundPort = 0;
    builder.AddListeningPort(address + ":" + std::to_string(settings.port),
                             credentials.forServer(settings.allowed), &boundPort);
    builder.RegisterService(&service);
    // 4 << 20 is 4 MiB, the largest control request accepted; haul data doesn't pass through gRPC.
    builder.SetMaxReceiveMessageSize(4 << 20);
    // Peers ping every 10 s while they wait for a result (XRWAgentClient).
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Must stay below the peers' 10 s ping interval: gRPC counts pings that come sooner than this
    // as abuse and closes the connection after a few.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
    // The agent pings its peers too, so the connection of a peer whose host vanished (its
    // goodbye never arrives) is closed within about 20 s instead of being held for ever.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    grpc::ResourceQuota quota("xrw-agent");
    // Handlers are synchronous, so a Wait holds its thread until the transfer ends; the cap
    // therefore grows with the hauls. With the default 16 it is 2 * 16 + 4 = 36.
    quota.SetMaxThreads(static_cast<int>(2 * settings.maxHauls + 4));
    builder.SetResourceQuota(quota);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // boundPort is filled in by BuildAndStart() and stays 0 when the address couldn't be bound, so
    // it is tested beside the pointer.
    if (!server || boundPort == 0) {
        Log.put(1, "[xrw-agent] Can't listen on %s port %u", settings.listen.c_str(),
                static_cast<unsigned>(settings.port));
        return 1;
    }
    Log.put(3, "[xrw-agent] Listening on %s:%d (data on port %u) as EID %s, %zu peer(s) allowed",
            address.c_str(), boundPort, static_cast<unsigned>(data.port()),
            settings.eid.toString().c_str(), settings.allowed.size());

    // Started only once the server exists, since it uses `server`. A signal that came earlier
    // isn't lost: it is blocked, stays pending, and sigwait() takes it at once.
    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        Log.put(3, "[xrw-agent] Stopping on signal %d", received);
        // Running hauls are cancelled first, so that no request waits for one.
        table.cancelAll();
        // Calls still running after 3 s are cancelled by gRPC. This makes Wait() below return on
        // the main thread.
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
    });
    server->Wait();
    waiter.join();
    // The order matters from here: the server goes first, so that no handler can reach the table
    // any more, then the data threads are joined, and only then are the modules unloaded, as a
    // worker in a transfer may be running module code.
    server.reset();
    data.stop();
    loader.unloadAll();
    Log.put(3, "[xrw-agent] Stopped");
    return 0;
}

} // namespace

// Exit codes: 2 for a wrong command line, 1 when run() can't start the agent, 0 otherwise.
int main(int argc, char** argv) {
    po::options_description options("Usage: xrw-agent --config FILE [--check]\nOptions");
    options.add_options()("help,h", "show this help")("version", "show the version")(
        "config,c", po::value<std::string>(),
        "configuration file (KEY = VALUE lines; see xrw-agent(8))")(
        "check", "check the configuration and the certificates, then exit");
    po::variables_map values;
    // Catches what the parser throws, such as an unknown option or --config without a file.
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const po::error& problem) {
        std::cerr << "xrw-agent: " << problem.what() << "\n" << options;
        return 2;
    }
    // Help and version are handled before --config is demanded, so each works on its own; given
    // both, help wins.
    if (values.count("help") != 0) {
        std::cout << options;
        return 0;
    }
    if (values.count("version") != 0) {
        std::cout << "xrw-agent " << XRW_AGENT_VERSION << "\n";
        return 0;
    }
    if (values.count("config") == 0) {
        std::cerr << "xrw-agent: --config FILE is required\n" << options;
        return 2;
    }
    // Only the variable's presence counts here; when it is set, even to nothing, the threshold is
    // left alone. Level 3 lets the start and stop messages through.
    if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(3);
    }
    return run(values["config"].as<std::string>(), values.count("check") != 0);
}
