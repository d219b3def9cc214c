// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the TLS context and the TLS pipe: EIDs in certificates, OpenSSL errors.
#pragma once

#include "xrw/runtime/XRWEID.h"

#include <string>

#include <openssl/x509.h>

namespace XRW {
namespace ssl {

// Internal to the agent's transport.

// Finds the one EID that `certificate` names in a URI subject alternative name
// `urn:xrw:eid:<eid>`. Returns true and fills `eid`; false with the reason in `error` when
// it names none, several, or one not in the canonical lower-case form.
bool certificateEID(X509* certificate, XRWEID& eid, std::string& error);

// The reasons queued by OpenSSL on this thread ("certificate verify failed; ..."), or
// `fallback` when there are none; empties the queue.
std::string takeErrors(const char* fallback);

} // namespace ssl
} // namespace XRW
