// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWGUIDBase.h"

namespace XRW {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Offsets of the dashes in 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23.
bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

int XRWGUIDBase::fromString(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    std::array<std::uint8_t, 16> parsed{};
    std::size_t byte = 0;
    // Stops at the first character out of place, so a short text is never read past its NUL.
    for (std::size_t i = 0; i < m_textLength; ++i) {
        char c = text[i];
        if (isDashPosition(i)) {
            if (c != '-') {
                return -1;
            }
            continue;
        }
        int high = hexValue(c);
        if (high < 0) {
            return -1;
        }
        // Steps to the pair's second digit. A NUL here has no hex value, so the parse ends before
        // reading further.
        int low = hexValue(text[++i]);
        if (low < 0 || isDashPosition(i)) {
            return -1;
        }
        parsed[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // Reached only after 36 matching characters, so this reads at most the terminating NUL;
    // anything else there means the text is too long.
    if (text[m_textLength] != '\0') {
        return -1;
    }
    // Stored only once the whole text has passed, which keeps the old identifier on failure.
    m_bytes = parsed;
    return 0;
}

std::string XRWGUIDBase::toString() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(m_textLength);
    for (std::size_t byte = 0; byte < m_bytes.size(); ++byte) {
        // Two digits per byte put the group starts at bytes 4, 6, 8 and 10.
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
            text.push_back('-');
        }
        // High half first, as fromString reads it: 0xa5 gives "a5".
        text.push_back(digits[m_bytes[byte] >> 4]);
        text.push_back(digits[m_bytes[byte] & 0x0f]);
    }
    return text;
}

} // namespace XRW
