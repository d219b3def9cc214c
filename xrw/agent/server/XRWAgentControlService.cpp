// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentControlService.h"

#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/runtime/XRWLogger.h"

#include <map>
#include <vector>

namespace XRW {

namespace {

// The EID of the peer that sent a request, from its certificate: OK with `eid` set, or
// UNAUTHENTICATED with the reason.
grpc::Status callerOf(grpc::ServerContext* context, XRWEID& eid) {
    // gRPC lists the peer's certificate as PEM text under this property; the list is empty when
    // there is none. Its values are string_refs, so the string below is built from pointer and
    // length.
    auto certificates = context->auth_context()->FindPropertyValues("x509_pem_cert");
    std::string error;
    if (certificates.empty()) {
        error = "the request carries no peer certificate";
    } else if (XRWSslContext::certificateEID(
                   std::string(certificates.front().data(), certificates.front().size()), eid,
                   error)) {
        return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, error);
}

// The table's status numbers are used as gRPC codes unchanged, so an answer with status 5 reaches
// the client as NOT_FOUND with its text. On 0 the text is dropped.
grpc::Status statusOf(const XRWAgentEndpointTable::Answer& answer) {
    return answer.status == 0
               ? grpc::Status::OK
               : grpc::Status(static_cast<grpc::StatusCode>(answer.status), answer.text);
}

void fillResult(const XRWAgentEndpointTable::Result& result, xrw::agent::ResultReply* reply) {
    reply->set_code(result.code);
    reply->set_text(result.text);
    for (const auto& entry : result.results) {
        (*reply->mutable_results())[entry.first] = entry.second;
    }
}

// The role a request names: true with `role` set, or false.
bool parseRole(const std::string& text, XRWHaulRole& role) {
    // The match is exact and case-sensitive: "serializer" returns false and leaves role unset, so
    // a caller must not read role then.
    if (text == "Serializer") {
        role = XRWHaulRole::Serializer;
    } else if (text == "Deserializer") {
        role = XRWHaulRole::Deserializer;
    } else {
        return false;
    }
    return true;
}

} // namespace

XRWAgentControlService::XRWAgentControlService(const XRWEID& own, std::string version,
                                               XRWAgentEndpointTable& table, std::uint16_t dataPort,
                                               boost::intrusive_ptr<XRWSslContext> context)
    : m_own(own)
    , m_version(std::move(version))
    , m_table(table)
    , m_dataPort(dataPort)
    , m_context(std::move(context)) {}

// Shared by Wait, Complete and Finish: it settles who is calling, lets step run the table request
// for that caller, then turns out into the reply and the answer into the status. A caller that
// callerOf refuses never reaches the table.
template <class Step>
grpc::Status XRWAgentControlService::withResult(grpc::ServerContext* context,
                                                xrw::agent::ResultReply* reply, Step step) {
    XRWEID caller;
    if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
        return refused;
    }
    XRWAgentEndpointTable::Result out;
    auto answer = step(caller, out);
    // A result carries its own code and text, separate from the status. The reply is filled
    // whatever the answer, but gRPC sends a unary reply message only with an OK status, so on an
    // error the client sees just the answer's text.
    fillResult(out, reply);
    return statusOf(answer);
}

grpc::Status XRWAgentControlService::Open(grpc::ServerContext* context,
                                          const xrw::agent::OpenRequest* request,
                                          xrw::agent::OpenReply* reply) {
    XRWEID caller;
    if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
        return refused;
    }
    XRWHaulKind kind;
    if (!parseHaulKind(request->kind(), &kind)) {
        // The refusal quotes at most 64 bytes of the client's text, so a 1000-byte kind comes back
        // as its first 64.
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "Unknown kind \"" + request->kind().substr(0, 64) + "\"");
    }
    XRWHaulRole role;
    if (!parseRole(request->role(), role)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "The role must be Serializer or Deserializer");
    }
    std::map<std::string, std::string> parameters(request->parameters().begin(),
                                                  request->parameters().end());
    // Both start at 0 and are the table's to fill. The reply gets them whatever the status, but
    // they reach the client only when it is OK.
    std::uint64_t id = 0;
    std::uint64_t expected = 0;
    auto answer = m_table.open(caller, kind, role, request->name(), parameters, id, expected);
    Log.put(answer.status == 0 ? 3 : 2, "[xrw-agent] Open %s %s \"%s\" for %s: %s",
            request->kind().c_str(), request->role().c_str(), request->name().c_str(),
            caller.toString().c_str(), answer.status == 0 ? "ok" : answer.text.c_str());
    reply->set_endpoint(id);
    reply->set_expected_size(expected);
    return statusOf(answer);
}

grpc::Status XRWAgentControlService::Start(grpc::ServerContext* context,
                                           const xrw::agent::StartRequest* request,
                                           xrw::agent::StartReply* reply) {
    XRWEID caller;
    if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
        return refused;
    }
    XRWEID forPeer;
    // for_eid is optional: an empty one skips the parse, and the table gets a null pointer instead
    // of a default EID. Text that does not parse is refused, not treated as absent.
    if (!request->for_eid().empty() && forPeer.fromString(request->for_eid().c_str()) != 0) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "for_eid is not an EID");
    }
    std::vector<std::string> tokens;
    // forPeer lives on this stack frame, so the pointer is good only until this handler returns.
    auto answer = m_table.start(caller, request->endpoint(), request->connections(), tokens,
                                request->for_eid().empty() ? nullptr : &forPeer);
    if (answer.status != 0) {
        Log.put(2, "[xrw-agent] Start of endpoint %llu for %s: %s",
                static_cast<unsigned long long>(request->endpoint()), caller.toString().c_str(),
                answer.text.c_str());
    }
    // The first token has a field of its own and the rest follow in order: tokens A, B, C give
    // token A and stripe_tokens B, C. Push joins the two fields in the same order, so each token
    // keeps its index.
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

grpc::Status XRWAgentControlService::Push(grpc::ServerContext* context,
                                          const xrw::agent::PushRequest* request,
                                          xrw::agent::PushReply*) {
    XRWEID caller;
    if (grpc::Status refused = callerOf(context, caller); !refused.ok()) {
        return refused;
    }
    XRWEID sink;
    // The range check makes the narrowing to 16 bits below lossless; without it port 70000 would
    // turn into 4464.
    if (sink.fromString(request->eid().c_str()) != 0 || request->data_port() == 0 ||
        request->data_port() > 65535) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "A push needs the sink agent's EID and data port");
    }
    // The single token takes index 0 even when stripe_tokens is empty, so the list the table gets
    // has at least one element.
    std::vector<std::string> tokens{request->token()};
    tokens.insert(tokens.end(), request->stripe_tokens().begin(), request->stripe_tokens().end());
    auto answer =
        m_table.push(caller, request->endpoint(), request->address(),
                     static_cast<std::uint16_t>(request->data_port()), sink, tokens, m_context);
    Log.put(answer.status == 0 ? 3 : 2, "[xrw-agent] Push of endpoint %llu to %s for %s: %s",
            static_cast<unsigned long long>(request->endpoint()), sink.toString().c_str(),
            caller.toString().c_str(), answer.status == 0 ? "started" : answer.text.c_str());
    return statusOf(answer);
}

grpc::Status XRWAgentControlService::Wait(grpc::ServerContext* context,
                                          const xrw::agent::EndpointRequest* request,
                                          xrw::agent::ResultReply* reply) {
    // IsCancelled turns true when the client cancels or its deadline passes, so the predicate
    // tells the table whether somebody still waits. The call is synchronous and holds a gRPC
    // thread until the table returns.
    return withResult(context, reply, [&](const XRWEID& caller, auto& out) {
        return m_table.wait(
            caller, request->endpoint(), [context] { return !context->IsCancelled(); }, out);
    });
}

grpc::Status XRWAgentControlService::Complete(grpc::ServerContext* context,
                                              const xrw::agent::EndpointRequest* request,
                                              xrw::agent::ResultReply* reply) {
    return withResult(context, reply, [&](const XRWEID& caller, auto& out) {
        return m_table.complete(caller, request->endpoint(), out);
    });
}

grpc::Status XRWAgentControlService::Finish(grpc::ServerContext* context,
                                            const xrw::agent::EndpointRequest* request,
                                            xrw::agent::ResultReply* reply) {
    return withResult(context, reply, [&](const XRWEID& caller, auto& out) {
        return m_table.finish(caller, request->endpoint(), out);
    });
}

grpc::Status XRWAgentControlService::Describe(grpc::ServerContext*,
                                              const xrw::agent::DescribeRequest*,
                                              xrw::agent::DescribeReply* reply) {
    // Built from the values given at construction and the module catalog alone; the endpoint table
    // is not asked, so open endpoints do not show here.
    reply->set_eid(m_own.toString());
    reply->set_version(m_version);
    for (const auto& entry : XRWModuleCatalog::instance().entries()) {
        auto* out = reply->add_entries();
        out->set_kind(toString(entry.kind));
        out->set_role(toString(entry.role));
        out->set_name(entry.name);
        out->set_description(entry.description);
        out->set_module(entry.module.name);
    }
    return grpc::Status::OK;
}

} // namespace XRW
