// SPDX-License-Identifier: Apache-2.0
// The agent daemon's settings, read from the configuration with every value checked.
#pragma once

#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace XRW {

// Keys (beside the TLS files of XRWSslContext):
//   /system/agent/eid = EID                   this agent's EID; its certificate must name it
//   /system/agent/listen = 127.0.0.1          numeric address to listen on (default loopback)
//   /system/agent/port = 4433                 port (0: any free one, logged at start)
//   /system/agent/data_port = 4434            port of the data connections (TLS pipes;
//                                              default 0: any free one, told to peers)
//   /system/agent/allow = EID[,EID...]        the peers accepted; everyone else is refused
//                                              during the TLS handshake (blanks or commas
//                                              between EIDs; empty refuses all)
//   /system/agent/max_hauls = 16              hauls served at once (1..1024)
//   /system/agent/max_connections_per_peer = 8  data connections one peer's running
//                                              transfers may hold at once (1..1024; a
//                                              transfer over N connections counts N)
//   /system/agent/idle_timeout = 600          seconds after which an endpoint that its peer
//                                              left unused is finished and forgotten (1..86400)
//   /system/agent/modules = DIR[:DIR...]      module directories (default: the loader's
//                                              search path, XRW_MODULE_PATH first)
struct XRW_API XRWAgentSettings {
    XRWEID eid;
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint16_t dataPort = 0;
    std::vector<XRWEID> allowed;
    unsigned maxHauls = 16;
    unsigned maxConnectionsPerPeer = 8;
    unsigned idleTimeout = 600;
    std::vector<std::string> moduleDirectories;

    // Reads the current configuration. Returns false with the reason (naming the key) in
    // `error`.
    bool read(std::string* error);
};

} // namespace XRW
