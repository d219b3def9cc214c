// SPDX-License-Identifier: Apache-2.0
// Where a haul endpoint is reached: protocol, address and port.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <utility>

namespace XRW {

// A record: assignment replaces every field. For a connection through an agent the
// protocol is XRWAgentConnectionInfo::protocolAgent and the address holds the peer's EID
// text. Handed around as boost::shared_ptr<XRWConnectionInfo>.
class XRW_RUNTIME_API XRWConnectionInfo {
public:
    XRWConnectionInfo() = default;
    XRWConnectionInfo(std::string protocol, std::string address, std::uint16_t port = 0)
        : m_protocol(std::move(protocol))
        , m_address(std::move(address))
        , m_port(port) {}
    XRWConnectionInfo(const XRWConnectionInfo&) = default;
    XRWConnectionInfo& operator=(const XRWConnectionInfo&) = default;
    virtual ~XRWConnectionInfo();

    std::string m_protocol;
    std::string m_address;
    std::uint16_t m_port = 0;
};

} // namespace XRW
