// SPDX-License-Identifier: Apache-2.0
// Where one side of a haul runs, as an operand names it: this host, or another host's agent.
#pragma once

#include "xrw/runtime/XRWEID.h"

#include <string>

namespace XRW {

// An operand "EID:PATH" names PATH on the agent whose EID that is: the text before the
// first ':' must be an EID in its canonical form (8-4-4-4-12 hexadecimal digits, either
// case, nothing else), and PATH must not be empty. Any other operand is a path of this host,
// taken as it is: "./a:b", "/srv/x:y" and "backup:file" are local, and so is "EID:" (no
// path). A local file whose name starts with an EID and ':' is reached as "./EID:NAME".
// Plain value type.
struct XRWHaulLocation {
    bool remote = false;
    XRWEID eid;       // the agent's EID when remote
    std::string path; // the path on that host (the whole operand when local)

    static XRWHaulLocation parse(const std::string& operand);
};

} // namespace XRW
