// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentSettings.h"

#include "xrw/runtime/XRWConfigurationStore.h"

#include <sstream>

namespace XRW {

namespace {

// Fills the agent's settings from the current configuration, refusing values that do not parse or
// lie out of range. `read` looks up a key, has the text checked and stores the result straight
// into the object; the first bad value ends it with false and a reason in `error`, so the object
// may then be half filled. The lookup gives null for an absent key, otherwise a pointer into the
// store, which must stay alive and unchanged while the text is used. Of the keys, only the EID and
// the control port must be present.
const std::string* setting(const XRWConfigurationStore& store, const char* key) {
    auto found = store.m_settings.find(key);
    return found == store.m_settings.end() ? nullptr : &found->second;
}

// Takes decimal digits alone, so a sign, a blank or an empty text is refused. The limit of 7
// characters keeps the value at 9999999 or less, so std::stoul can't throw; it also refuses a
// padded 00000080. `out` is written before the range check and counts only when the result is
// true.
bool number(const std::string& text, unsigned long low, unsigned long high, unsigned long& out) {
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::stoul(text);
    return out >= low && out <= high;
}

// The EIDs of an allow list (blanks or commas between them) appended to `allowed`; false
// with the reason in `error` at the first word that is not an EID.
bool readAllowList(const std::string& value, std::vector<XRWEID>& allowed, std::string* error) {
    std::string text = value;
    // Commas become blanks so that >> splits on both: a list with ",," in it yields no empty word,
    // and one of commas alone adds no peer.
    for (char& c : text) {
        if (c == ',') {
            c = ' ';
        }
    }
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        XRWEID peer;
        if (peer.fromString(word.c_str()) != 0) {
            *error = "/system/agent/allow: \"" + word.substr(0, 64) + "\" is not an EID";
            return false;
        }
        allowed.push_back(peer);
    }
    return true;
}

// The numbers of `store` that have a default: each key present must be in its range.
bool readNumbers(const XRWConfigurationStore& store, XRWAgentSettings& settings,
                 std::string* error) {
    const struct {
        const char* key;
        unsigned long low;
        unsigned long high;
        const char* wanted;
        unsigned* target;
    } numbers[] = {
        {"/system/agent/max_hauls", 1, 1024, "a number from 1 to 1024", &settings.maxHauls},
        {"/system/agent/max_connections_per_peer", 1, 1024, "a number from 1 to 1024",
         &settings.maxConnectionsPerPeer},
        {"/system/agent/idle_timeout", 1, 86400, "a number of seconds from 1 to 86400",
         &settings.idleTimeout},
    };
    for (const auto& entry : numbers) {
        const std::string* value = setting(store, entry.key);
        unsigned long parsed = 0;
        // An absent key keeps its default, but a key present with an empty value goes on to the
        // check and fails.
        if (value == nullptr) {
            continue;
        }
        if (!number(*value, entry.low, entry.high, parsed)) {
            *error = std::string(entry.key) + ": " + entry.wanted + " is required";
            return false;
        }
        *entry.target = static_cast<unsigned>(parsed);
    }
    return true;
}

// The ports: /system/agent/port is required, /system/agent/data_port has a default.
bool readPorts(const XRWConfigurationStore& store, XRWAgentSettings& settings, std::string* error) {
    unsigned long parsed = 0;
    const std::string* value = setting(store, "/system/agent/port");
    if (value == nullptr || !number(*value, 0, 65535, parsed)) {
        *error = "/system/agent/port: a port number (0 to 65535) is required";
        return false;
    }
    settings.port = static_cast<std::uint16_t>(parsed);
    if ((value = setting(store, "/system/agent/data_port")) != nullptr) {
        if (!number(*value, 0, 65535, parsed)) {
            *error = "/system/agent/data_port: a port number (0 to 65535) is required";
            return false;
        }
        settings.dataPort = static_cast<std::uint16_t>(parsed);
    }
    return true;
}

} // namespace

bool XRWAgentSettings::read(std::string* error) {
    auto store = XRWConfigurationStore::current();
    if (!store) {
        *error = "no configuration";
        return false;
    }
    const std::string* value = setting(*store, "/system/agent/eid");
    if (value == nullptr || eid.fromString(value->c_str()) != 0) {
        *error = "/system/agent/eid: this agent's EID is missing or invalid";
        return false;
    }
    // Here an empty value counts as absent and keeps the loopback default.
    if ((value = setting(*store, "/system/agent/listen")) != nullptr && !value->empty()) {
        listen = *value;
    }
    if (!readPorts(*store, *this, error)) {
        return false;
    }
    if ((value = setting(*store, "/system/agent/allow")) != nullptr &&
        !readAllowList(*value, allowed, error)) {
        return false;
    }
    if (!readNumbers(*store, *this, error)) {
        return false;
    }
    if ((value = setting(*store, "/system/agent/modules")) != nullptr) {
        std::istringstream parts(*value);
        std::string part;
        // Empty pieces are dropped, so "a::b:" gives a and b. Pieces are appended, so a second
        // read into the same object would list them twice.
        while (std::getline(parts, part, ':')) {
            if (!part.empty()) {
                moduleDirectories.push_back(part);
            }
        }
    }
    return true;
}

} // namespace XRW
