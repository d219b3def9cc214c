// SPDX-License-Identifier: Apache-2.0
// A 128-bit identifier with its canonical text form.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <array>
#include <cstdint>
#include <string>

namespace XRW {

// The text form is the canonical 8-4-4-4-12 hexadecimal one, 36 characters, for example
// "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0". fromString accepts upper- and lower-case digits
// and nothing else: no braces, no blanks, no trailing characters. toString writes lower
// case. A default-constructed identifier is all zeros. Plain value type.
class XRW_RUNTIME_API XRWGUIDBase {
public:
    static constexpr std::size_t m_textLength = 36;

    XRWGUIDBase() = default;

    // Parses `text` (NUL-terminated; null is rejected) and stores the identifier. Returns 0
    // on success; non-zero, with the identifier unchanged, for any other text. Never reads
    // past the terminating NUL.
    int fromString(const char* text);

    std::string toString() const;

    const std::array<std::uint8_t, 16>& bytes() const { return m_bytes; }

    friend bool operator==(const XRWGUIDBase& a, const XRWGUIDBase& b) {
        return a.m_bytes == b.m_bytes;
    }
    friend bool operator!=(const XRWGUIDBase& a, const XRWGUIDBase& b) { return !(a == b); }
    friend bool operator<(const XRWGUIDBase& a, const XRWGUIDBase& b) {
        return a.m_bytes < b.m_bytes;
    }

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

} // namespace XRW
