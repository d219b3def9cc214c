// SPDX-License-Identifier: Apache-2.0
// The credentials of TLS pipes: this side's certificate and key and the CA that signs peers.
#pragma once

#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <string>

struct ssl_ctx_st;

namespace XRW {

// Made once per process (or per set of credentials) and shared by every TLS pipe that uses
// it, for both connecting and accepting: loading and checking the files is done here once,
// not per connection. Held through intrusive_ptr; immutable after creation, so any thread
// may use it.
//
// The certificate names this side's EID in a URI subject alternative name
// `urn:xrw:eid:<eid>` (the EID in its canonical lower-case text form) and must name exactly
// one. The certificate file may hold intermediate CA certificates after the leaf. The key
// file holds the certificate's private key, unencrypted (no pass phrase is asked for), and
// must not be accessible to other users (mode 0600 or 0640). The CA file holds the CA
// certificates that peers' certificates must chain to; the system's CA store is never used.
class XRW_API XRWSslContext : public virtual XRWRefCounter {
public:
    // The configuration keys of the three files (see XRWConfigurationStore).
    static const char* const m_certificateKey; // "/system/tls/certificate"
    static const char* const m_keyKey;         // "/system/tls/key"
    static const char* const m_caKey;          // "/system/tls/ca"

    // The URI prefix of the subject alternative name that carries an EID.
    static const char* const m_eidUriPrefix; // "urn:xrw:eid:"

    // Loads the three PEM files and checks that the key belongs to the certificate and that
    // the certificate names one EID. Returns the context, or an empty handle with the
    // reason (naming the file) in the agent's error text.
    static boost::intrusive_ptr<XRWSslContext> create(const std::string& certificateFile,
                                                      const std::string& keyFile,
                                                      const std::string& caFile);

    // create() with the files named by the current configuration; an empty handle with the
    // reason when a key is missing or empty.
    static boost::intrusive_ptr<XRWSslContext> fromConfiguration();

    // The one EID that the PEM certificate `pem` names (the first certificate of the text).
    // Returns false with the reason in `error` when it cannot be read or names none, several,
    // or one not in canonical form.
    static bool certificateEID(const std::string& pem, XRWEID& eid, std::string& error);

    // The EID this side's certificate names.
    const XRWEID& getOwnEID() const { return m_ownEID; }

    // The OpenSSL context, for the TLS pipe.
    ssl_ctx_st* native() const { return m_context; }

protected:
    ~XRWSslContext() override;

private:
    XRWSslContext(ssl_ctx_st* context, const XRWEID& own);

    ssl_ctx_st* m_context;
    XRWEID m_ownEID;
};

} // namespace XRW
