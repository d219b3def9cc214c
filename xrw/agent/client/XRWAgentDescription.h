// SPDX-License-Identifier: Apache-2.0
// What an agent says about itself: its EID, its version and the creators it serves.
#pragma once

#include "xrw/runtime/XRWEID.h"

#include <string>
#include <vector>

namespace XRW {

// A plain record, filled by XRWAgentClient::describe.
struct XRWAgentDescription {
    struct Entry {
        std::string kind; // "File", "Backup", ...
        std::string role; // "Control", "Serializer", "Deserializer"
        std::string name;
        std::string description;
        std::string module;
    };
    XRWEID eid;
    std::string version;
    std::vector<Entry> entries;
};

} // namespace XRW
