// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWAgentCredentials.h"

#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace XRW {

namespace {

// Turns a certificate, a key and a CA file into gRPC credentials for either end of an agent
// connection. load() has XRWSslContext accept the files first, then keeps their contents as
// strings, which forChannel() and forServer() hand to gRPC through fill(). fill() also installs
// EidVerifier, so both ends judge the peer by the EID in its certificate. A load must have
// succeeded before the credentials are used; the methods that build gRPC credentials only read
// what it stored.
bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return static_cast<bool>(in) || in.eof();
}

// Accepts a peer whose certificate names one of the allowed EIDs. gRPC has verified the
// chain against the CA before it asks.
class EidVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
    explicit EidVerifier(std::vector<XRWEID> allowed)
        : m_allowed(std::move(allowed)) {}

    // The verdict goes into `status`; the return value only says that it is there already, which
    // is why the callback is left unused.
    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                std::function<void(grpc::Status)>, grpc::Status* status) override {
        const std::string prefix = XRWSslContext::m_eidUriPrefix;
        int named = 0;
        XRWEID eid;
        std::string text;
        // URIs with other prefixes are ignored. Those with the EID prefix are counted, because a
        // certificate naming two EIDs must be refused even if one of them is allowed.
        for (const grpc::string_ref& uri : request->uri_names()) {
            std::string value(uri.data(), uri.size());
            if (value.compare(0, prefix.size(), prefix) == 0) {
                ++named;
                text = value.substr(prefix.size());
            }
        }
        // The order of the tests matters: the text is parsed only when exactly one EID was named.
        // Printing the parsed EID must give the same text back, so a spelling that parses but is
        // not the canonical one is refused.
        if (named != 1 || eid.fromString(text.c_str()) != 0 || eid.toString() != text) {
            *status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                   "peer certificate names no single EID in canonical form");
        } else if (std::find(m_allowed.begin(), m_allowed.end(), eid) == m_allowed.end()) {
            *status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                   "peer certificate names EID " + eid.toString() +
                                       ", which is not the one expected");
        } else {
            *status = grpc::Status::OK;
        }
        return true; // decided synchronously
    }

    // Nothing to cancel, as Verify() leaves no check pending.
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
    std::vector<XRWEID> m_allowed;
};

// A template because gRPC's channel and server options are separate types that share these
// setters.
template <class Options>
void fill(Options& options, const std::string& certificate, const std::string& key,
          const std::string& ca, const std::vector<XRWEID>& allowed) {
    // The key comes before the certificate in gRPC's pair, the reverse of this function's
    // parameters.
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        ca, std::vector<grpc::experimental::IdentityKeyCertPair>{{key, certificate}});
    options.set_certificate_provider(provider);
    // The two watch calls make gRPC take the CA and this side's identity from the provider;
    // setting the provider alone does not.
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<EidVerifier>(allowed));
}

} // namespace

// `error` must not be null. The strings are replaced one by one, so after a false return the
// object may hold a mix of contents and should not be used.
bool XRWAgentCredentials::load(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& caFile, std::string* error) {
    auto context = XRWSslContext::create(certificateFile, keyFile, caFile);
    if (!context) {
        *error = getErrorMessage();
        return false;
    }
    if (!readWhole(certificateFile, m_certificate) || !readWhole(keyFile, m_key) ||
        !readWhole(caFile, m_ca)) {
        *error = "Can't read the TLS files " + certificateFile + ", " + keyFile + ", " + caFile;
        return false;
    }
    // Set last, so the EID and the context change only once all three files have been read.
    m_own = context->getOwnEID();
    m_context = context;
    return true;
}

// Fills `paths` in the order load() takes them: certificate, key, CA. On failure the entries
// before the missing one are already written.
bool XRWAgentCredentials::configuredFiles(std::array<std::string, 3>& paths, std::string* error) {
    auto store = XRWConfigurationStore::current();
    const char* keys[3] = {XRWSslContext::m_certificateKey, XRWSslContext::m_keyKey,
                           XRWSslContext::m_caKey};
    for (std::size_t i = 0; i < 3; ++i) {
        // Without a store the iterator is only a placeholder; the test below checks the store
        // first and so does not compare it.
        auto found = store ? store->m_settings.find(keys[i])
                           : std::map<std::string, std::string>::const_iterator();
        if (!store || found == store->m_settings.end() || found->second.empty()) {
            *error = std::string("The configuration does not name the TLS file ") + keys[i];
            return false;
        }
        paths[i] = found->second;
    }
    return true;
}

bool XRWAgentCredentials::loadFromConfiguration(std::string* error) {
    std::array<std::string, 3> paths;
    return configuredFiles(paths, error) && load(paths[0], paths[1], paths[2], error);
}

std::shared_ptr<grpc::ChannelCredentials>
XRWAgentCredentials::forChannel(const XRWEID& peer) const {
    grpc::experimental::TlsChannelCredentialsOptions options;
    fill(options, m_certificate, m_key, m_ca, {peer});
    // The chain must pass gRPC's own check as well, since EidVerifier looks only at names.
    options.set_verify_server_certs(true);
    return grpc::experimental::TlsCredentials(options);
}

std::shared_ptr<grpc::ServerCredentials>
XRWAgentCredentials::forServer(const std::vector<XRWEID>& allowed) const {
    // No provider is given here because fill() sets it on the next line.
    grpc::experimental::TlsServerCredentialsOptions options(nullptr);
    fill(options, m_certificate, m_key, m_ca, allowed);
    // A client that presents no certificate fails the handshake, so a connection can't get by
    // without an identity to check.
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    return grpc::experimental::TlsServerCredentials(options);
}

} // namespace XRW
