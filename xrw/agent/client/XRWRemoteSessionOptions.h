// SPDX-License-Identifier: Apache-2.0
// What the caller that makes remote endpoint sessions chooses for them.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// A value, copied into every session made with it. dataConnections is how many data
// connections a transfer uses, 1 (the stream as it is) to 16 (the stream striped in chunks
// over them, see XRWStripedChannelEnd); they count against the serving agent's
// /system/agent/max_connections_per_peer, and an agent that allows fewer refuses the
// transfer with that reason. A remote-to-remote transfer uses the count of the host that
// runs the haul.
struct XRW_API XRWRemoteSessionOptions {
    // The configuration key a host may keep the count under, for callers that read it
    // (fromConfiguration): "/system/agent/data_connections".
    static const char* const m_dataConnectionsKey;

    unsigned dataConnections = 1;

    // 0, or -1 with the reason in the agent's error text when a value is out of range.
    int check() const;

    // Sets dataConnections from m_dataConnectionsKey of the current configuration, when the
    // configuration has it (else leaves it). 0, or -1 with the reason (naming the key) in the
    // agent's error text and `options` unchanged.
    static int fromConfiguration(XRWRemoteSessionOptions& options);
};

} // namespace XRW
