// SPDX-License-Identifier: Apache-2.0
// A message object of the pipe transport: one block of bytes sent and received whole.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <utility>

namespace XRW {

// On the wire a message is a 4-byte big-endian length followed by that many payload bytes.
// Payloads longer than m_maxSize are refused by both sides before anything is allocated.
class XRW_RUNTIME_API XRWMessage {
public:
    static constexpr std::uint32_t m_maxSize = 16u * 1024u * 1024u;

    XRWMessage() = default;
    explicit XRWMessage(std::string payload)
        : m_payload(std::move(payload)) {}
    virtual ~XRWMessage();

    const std::string& getPayload() const { return m_payload; }
    void setPayload(std::string payload) { m_payload = std::move(payload); }

private:
    std::string m_payload;
};

} // namespace XRW
