// SPDX-License-Identifier: Apache-2.0
// Loading and checking the TLS credentials; EIDs in certificates.
#include "xrw/agent/transport/XRWSslContext.h"

#include "xrw/agent/transport/internal/XRWSslSupport.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace XRW {

// Builds the TLS context for an agent's connections and ties it to the EID named in its
// certificate. Creation loads the certificate, the key and the CA in that order, then reads the
// EID; the first failing step sets the agent's error text and returns null, and the half-made
// OpenSSL context is freed. The file names come from the caller or from three configuration keys.
// The EID check works on a parsed certificate, and a second entry point parses PEM text for it.
const char* const XRWSslContext::m_certificateKey = "/system/tls/certificate";
const char* const XRWSslContext::m_keyKey = "/system/tls/key";
const char* const XRWSslContext::m_caKey = "/system/tls/ca";
const char* const XRWSslContext::m_eidUriPrefix = "urn:xrw:eid:";

namespace ssl {

// Accepts exactly one URI with the EID prefix; other names are passed over, and the same EID
// listed twice still counts as two. `eid` is written only on success, `error` only on failure.
bool certificateEID(X509* certificate, XRWEID& eid, std::string& error) {
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    const std::string prefix = XRWSslContext::m_eidUriPrefix;
    int found = 0;
    std::string text;
    // `names` is null when the extension is absent or can't be decoded; the loop then finds
    // nothing and the certificate is refused.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_URI) {
            continue;
        }
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<std::size_t>(ASN1_STRING_length(uri)));
        if (value.compare(0, prefix.size(), prefix) == 0) {
            ++found;
            text = value.substr(prefix.size());
        }
    }
    if (found == 0) {
        error =
            "the certificate names no EID (no subject alternative name URI " + prefix + "<eid>)";
        return false;
    }
    if (found > 1) {
        error = "the certificate names more than one EID";
        return false;
    }
    XRWEID parsed;
    // A C string ends at its first NUL, so text with bytes after one could pass as a shorter EID;
    // hence the search over the whole text. Printing the parsed EID and comparing refuses other
    // spellings of the same value.
    if (text.find('\0') != std::string::npos || parsed.fromString(text.c_str()) != 0 ||
        parsed.toString() != text) {
        error = "the certificate's EID \"" + text.substr(0, 64) +
                "\" is not in the canonical lower-case form";
        return false;
    }
    eid = parsed;
    return true;
}

std::string takeErrors(const char* fallback) {
    std::string text;
    unsigned long code;
    // Takes the queued codes off, oldest first, which leaves this thread's queue empty for the
    // next call. A reason already contained in the text is skipped.
    while ((code = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(code);
        std::string part = reason != nullptr ? reason : "error " + std::to_string(code);
        if (text.find(part) == std::string::npos) {
            text += (text.empty() ? "" : "; ") + part;
        }
    }
    return text.empty() ? std::string(fallback) : text;
}

} // namespace ssl

namespace {

// The key must not be open to other users (ssh's rule for private keys).
bool keyFileIsPrivate(const std::string& path, std::string& error) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Tests the permission bits for others: mode 0644 leaves 4 and is refused, 0600 leaves 0 and
    // passes.
    if ((status.st_mode & S_IRWXO) != 0) {
        error = "the key file is accessible to other users (make it mode 0600)";
        return false;
    }
    return true;
}

} // namespace

bool XRWSslContext::certificateEID(const std::string& pem, XRWEID& eid, std::string& error) {
    std::unique_ptr<BIO, int (*)(BIO*)> text(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, void (*)(X509*)> certificate(
        text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    ERR_clear_error();
    if (!certificate) {
        error = "not a PEM certificate";
        return false;
    }
    return ssl::certificateEID(certificate.get(), eid, error);
}

XRWSslContext::XRWSslContext(ssl_ctx_st* context, const XRWEID& own)
    : m_context(context)
    , m_ownEID(own) {}

// Gives up this object's reference; an SSL object made from the context holds its own, so open
// connections keep the context alive.
XRWSslContext::~XRWSslContext() {
    SSL_CTX_free(m_context);
}

namespace {

// TLS 1.3 only; AES-128-GCM first (as strong as needed and the fastest with AES-NI).
void setProtocol(SSL_CTX* raw) {
    SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(raw, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                  "TLS_CHACHA20_POLY1305_SHA256");
    // No session resumption: every connection authenticates both sides afresh.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    // In TLS 1.3 this option alone still allows tickets that refer to server-side state; the
    // ticket count of 0 is what stops them being sent.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take whole runs of records from the socket at once (fewer system calls per MiB).
    SSL_CTX_set_read_ahead(raw, 1);
    // With read-ahead, bytes may already lie inside OpenSSL while the socket looks idle, so
    // polling the descriptor alone can miss them. The 262144 bytes hold about 15 full records of
    // 16 KiB with their overhead.
    SSL_CTX_set_default_read_buffer_len(raw, 256 * 1024);
}

// Loads the key of `keyFile` into `raw`, whose certificate it must belong to; false with the
// reason in the agent's error text.
bool usePrivateKey(SSL_CTX* raw, const std::string& keyFile, const std::string& certificateFile) {
    if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string reason = ssl::takeErrors("unreadable");
        // With the certificate already loaded, loading the key can itself notice a mismatch. It is
        // recognised by OpenSSL's reason text, so that the message is the same as for the check
        // further down.
        if (reason.find("key values mismatch") != std::string::npos) {
            setErrorMessage("The TLS key %s does not belong to the certificate %s", keyFile.c_str(),
                            certificateFile.c_str());
        } else {
            setErrorMessage("Can't load the TLS key %s: %s", keyFile.c_str(), reason.c_str());
        }
        return false;
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
        setErrorMessage("The TLS key %s does not belong to the certificate %s", keyFile.c_str(),
                        certificateFile.c_str());
        ERR_clear_error();
        return false;
    }
    return true;
}

} // namespace

boost::intrusive_ptr<XRWSslContext> XRWSslContext::create(const std::string& certificateFile,
                                                          const std::string& keyFile,
                                                          const std::string& caFile) {
    // Errors left by earlier calls on this thread would otherwise be reported as the cause of a
    // failure here.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!context) {
        setErrorMessage("Can't make a TLS context: %s", ssl::takeErrors("out of memory").c_str());
        return nullptr;
    }
    SSL_CTX* raw = context.get();
    setProtocol(raw);

    // The file holds the agent's own certificate first, then any intermediates. It must be loaded
    // before the key, which is matched against it.
    if (SSL_CTX_use_certificate_chain_file(raw, certificateFile.c_str()) != 1) {
        setErrorMessage("Can't load the TLS certificate %s: %s", certificateFile.c_str(),
                        ssl::takeErrors("unreadable").c_str());
        return nullptr;
    }
    std::string error;
    if (!keyFileIsPrivate(keyFile, error)) {
        setErrorMessage("Can't use the TLS key %s: %s", keyFile.c_str(), error.c_str());
        return nullptr;
    }
    if (!usePrivateKey(raw, keyFile, certificateFile)) {
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(raw, caFile.c_str(), nullptr) != 1) {
        setErrorMessage("Can't load the TLS CA %s: %s", caFile.c_str(),
                        ssl::takeErrors("unreadable").c_str());
        return nullptr;
    }
    XRWEID own;
    if (!ssl::certificateEID(SSL_CTX_get0_certificate(raw), own, error)) {
        setErrorMessage("Can't use the TLS certificate %s: %s", certificateFile.c_str(),
                        error.c_str());
        return nullptr;
    }
    // The pipe installs its own verification callback per connection; this is the default.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // release() hands the context to the new object, whose destructor frees it.
    return boost::intrusive_ptr<XRWSslContext>(new XRWSslContext(context.release(), own));
}

boost::intrusive_ptr<XRWSslContext> XRWSslContext::fromConfiguration() {
    auto store = XRWConfigurationStore::current();
    const char* keys[3] = {m_certificateKey, m_keyKey, m_caKey};
    std::string values[3];
    for (int i = 0; i < 3; ++i) {
        // Without a store the iterator is default-made just to give both branches one type;
        // `store` is tested before it, so it is never compared.
        auto found = store ? store->m_settings.find(keys[i]) : decltype(store->m_settings.end())();
        if (!store || found == store->m_settings.end() || found->second.empty()) {
            setErrorMessage("The configuration does not name the TLS file %s", keys[i]);
            return nullptr;
        }
        values[i] = found->second;
    }
    return create(values[0], values[1], values[2]);
}

} // namespace XRW
