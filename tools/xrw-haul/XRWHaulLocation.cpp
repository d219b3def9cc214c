// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulLocation.h"

namespace XRW {

// Splits an operand at the fixed position where an EID would end. It falls back to a local path
// when the colon, the text after it or a valid EID is missing.
XRWHaulLocation XRWHaulLocation::parse(const std::string& operand) {
    XRWHaulLocation location;
    location.path = operand;
    const std::size_t length = XRWEID::m_textLength;
    if (operand.size() <= length + 1 || operand[length] != ':') {
        return location;
    }
    XRWEID eid;
    if (eid.fromString(operand.substr(0, length).c_str()) != 0) {
        return location;
    }
    location.remote = true;
    location.eid = eid;
    location.path = operand.substr(length + 1);
    return location;
}

} // namespace XRW
