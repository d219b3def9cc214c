// SPDX-License-Identifier: Apache-2.0
// The process-wide configuration: settings and EID-to-connection-info mappings.
#pragma once

#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <map>
#include <memory>
#include <string>

namespace XRW {

// A store is an immutable snapshot; the process holds one current snapshot, or none (then
// configuration lookups find no iterator). The static operations replace the current
// snapshot as a whole, so readers that took the old one keep a consistent view. They may
// be called from any thread.
//
// File format, one entry per line; blank lines and lines starting with '#' are ignored,
// blanks around the parts are trimmed:
//     /system/default_data_transfer/protocol = tls      a setting: KEY = VALUE
//     eid 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 = tcp 10.0.0.7 4000
//                                                       a mapping: eid EID = PROTOCOL ADDRESS
//                                                       [PORT]
// A key is any text without '=' that does not start with "eid "; a value may be empty. A
// mapping's address "local" stands for the agent's own host. A later line for the same key
// or EID replaces an earlier one.
//
// Keys read by the TLS pipe's credentials (XRWSslContext::fromConfiguration), each a path
// to a PEM file:
//     /system/tls/certificate = /etc/xrw/agent.crt     this side's certificate (and chain),
//                                                       naming its EID as the URI subject
//                                                       alternative name `urn:xrw:eid:<eid>`
//     /system/tls/key = /etc/xrw/agent.key             its private key, unencrypted, mode 0600
//     /system/tls/ca = /etc/xrw/ca.crt                 the CA that every peer's certificate
//                                                       must chain to
class XRW_RUNTIME_API XRWConfigurationStore {
public:
    std::map<std::string, std::string> m_settings;
    std::map<XRWEID, XRWConnectionInfo> m_mappings;

    // Parses `text` into a new store. Returns 0 and fills `out`; on a malformed line returns
    // its 1-based line number, sets `error` to "line N: reason" and leaves `out` untouched.
    static int parse(const std::string& text, XRWConfigurationStore& out, std::string& error);

    // Loads `path` and makes it the current configuration. Returns 0; non-zero with the
    // reason in the agent's error text (and the current configuration unchanged) when the
    // file cannot be read or has a malformed line.
    static int loadFile(const std::string& path);

    // Make `store` the current configuration; clear() leaves the process with none.
    static void install(const XRWConfigurationStore& store);
    static void clear();

    // Edit the current configuration (starting an empty one if there is none).
    static void setValue(const std::string& key, const std::string& value);
    static void setMapping(const XRWEID& eid, const XRWConnectionInfo& info);

    // The current snapshot, or empty when there is no configuration.
    static std::shared_ptr<const XRWConfigurationStore> current();
};

} // namespace XRW
