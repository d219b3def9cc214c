// SPDX-License-Identifier: Apache-2.0
// The agent's own access address on Windows: the first IPv4 address of an adapter that is up
// and is not the loopback adapter.
#include "xrw/runtime/XRWAgentAccessAddress.h"

#include <cstdio>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

namespace XRW {

namespace {

// The adapter's friendly name ("Ethernet") in UTF-8.
std::string friendlyName(const IP_ADAPTER_ADDRESSES& adapter) {
    if (adapter.FriendlyName == nullptr) {
        return std::string();
    }
    int length =
        ::WideCharToMultiByte(CP_UTF8, 0, adapter.FriendlyName, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return std::string();
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, adapter.FriendlyName, -1, &name[0], length, nullptr, nullptr);
    name.resize(static_cast<std::size_t>(length) - 1);
    return name;
}

} // namespace

// `in`, when not empty, selects the adapter by its friendly name or by its adapter name
// (the GUID text).
int defaultAgentAccessAddress(std::string& out, const std::string& in) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(
            AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) {
        return -1;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        if (!in.empty() && in != friendlyName(*adapter) && in != adapter->AdapterName) {
            continue;
        }
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) {
                continue;
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
            if (bytes[0] == 127) {
                continue;
            }
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
            out = text;
            return 0;
        }
    }
    return -1;
}

XRWAgentAccessAddressFunction getConfigAgentAccessAddress = &defaultAgentAccessAddress;

} // namespace XRW
