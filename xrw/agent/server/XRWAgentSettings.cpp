// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentSettings.h"

#include "xrw/runtime/XRWConfigurationStore.h"

#include <sstream>

namespace XRW {

namespace {

const std::string* setting(const XRWConfigurationStore& store, const char* key) {
    auto found = store.m_settings.find(key);
    return found == store.m_settings.end() ? nullptr : &found->second;
}

bool number(const std::string& text, unsigned long low, unsigned long high, unsigned long& out) {
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::stoul(text);
    return out >= low && out <= high;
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
    if ((value = setting(*store, "/system/agent/listen")) != nullptr && !value->empty()) {
        listen = *value;
    }
    unsigned long parsed = 0;
    value = setting(*store, "/system/agent/port");
    if (value == nullptr || !number(*value, 0, 65535, parsed)) {
        *error = "/system/agent/port: a port number (0 to 65535) is required";
        return false;
    }
    port = static_cast<std::uint16_t>(parsed);
    if ((value = setting(*store, "/system/agent/data_port")) != nullptr) {
        if (!number(*value, 0, 65535, parsed)) {
            *error = "/system/agent/data_port: a port number (0 to 65535) is required";
            return false;
        }
        dataPort = static_cast<std::uint16_t>(parsed);
    }
    if ((value = setting(*store, "/system/agent/allow")) != nullptr) {
        std::string text = *value;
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
    }
    struct Limit {
        const char* key;
        unsigned* target;
    } limits[] = {{"/system/agent/max_hauls", &maxHauls},
                  {"/system/agent/max_connections_per_peer", &maxConnectionsPerPeer}};
    for (const Limit& limit : limits) {
        if ((value = setting(*store, limit.key)) != nullptr) {
            if (!number(*value, 1, 1024, parsed)) {
                *error = std::string(limit.key) + ": a number from 1 to 1024 is required";
                return false;
            }
            *limit.target = static_cast<unsigned>(parsed);
        }
    }
    if ((value = setting(*store, "/system/agent/idle_timeout")) != nullptr) {
        if (!number(*value, 1, 86400, parsed)) {
            *error = "/system/agent/idle_timeout: a number of seconds from 1 to 86400 is required";
            return false;
        }
        idleTimeout = static_cast<unsigned>(parsed);
    }
    if ((value = setting(*store, "/system/agent/modules")) != nullptr) {
        std::istringstream parts(*value);
        std::string part;
        while (std::getline(parts, part, ':')) {
            if (!part.empty()) {
                moduleDirectories.push_back(part);
            }
        }
    }
    return true;
}

} // namespace XRW
