// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWAgentAccessAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace XRW {

// Walks the interface list from getifaddrs and takes the first IPv4 entry that is up, not loopback
// and matches the requested name. The function pointer below starts out at this default.
int defaultAgentAccessAddress(std::string& out, const std::string& in) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int result = -1;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs gives a null address for an interface without one, so this test must precede
        // the family check.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        if (!in.empty() && in != entry->ifa_name) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            out = text;
            result = 0;
            // Leaves the loop rather than the function, so the list is still freed below.
            break;
        }
    }
    freeifaddrs(list);
    return result;
}

XRWAgentAccessAddressFunction getConfigAgentAccessAddress = &defaultAgentAccessAddress;

} // namespace XRW
