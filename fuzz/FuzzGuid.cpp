// SPDX-License-Identifier: Apache-2.0
// Fuzz target: XRWGUIDBase::fromString on arbitrary text.
//
// The text is exactly the input, NUL-terminated, in a heap block of its own size so that a
// read past the terminator is caught. Checks: the parser accepts exactly the texts of the
// canonical 8-4-4-4-12 hexadecimal shape (judged here independently), a rejected text leaves
// the identifier unchanged, and an accepted one comes back from toString in lower case and
// parses again to the same identifier.
#include "fuzz/FuzzCheck.h"
#include "xrw/runtime/XRWGUIDBase.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char* const sentinelText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

bool isCanonical(const char* text) {
    if (std::strlen(text) != XRW::XRWGUIDBase::m_textLength) {
        return false;
    }
    for (std::size_t i = 0; i < XRW::XRWGUIDBase::m_textLength; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : std::isxdigit(c) == 0) {
            return false;
        }
    }
    return true;
}

std::string lowerCase(const char* text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size != 0) {
        std::memcpy(text.get(), data, size);
    }
    text[size] = '\0';

    XRW::XRWGUIDBase sentinel;
    XRW_FUZZ_CHECK(sentinel.fromString(sentinelText) == 0, "the sentinel identifier parses");
    XRW::XRWGUIDBase guid = sentinel;

    int result = guid.fromString(text.get());
    bool canonical = isCanonical(text.get());
    XRW_FUZZ_CHECK((result == 0) == canonical,
                   "fromString returned %d for a text that is%s canonical", result,
                   canonical ? "" : " not");
    if (result != 0) {
        XRW_FUZZ_CHECK(guid == sentinel, "a rejected text leaves the identifier unchanged");
        return 0;
    }

    std::string back = guid.toString();
    XRW_FUZZ_CHECK(back.size() == XRW::XRWGUIDBase::m_textLength, "toString gives %zu characters",
                   back.size());
    XRW_FUZZ_CHECK(back == lowerCase(text.get()), "toString gives \"%s\" for \"%s\"", back.c_str(),
                   text.get());
    XRW::XRWGUIDBase again;
    XRW_FUZZ_CHECK(again.fromString(back.c_str()) == 0, "toString's text \"%s\" parses",
                   back.c_str());
    XRW_FUZZ_CHECK(again == guid, "the round trip through \"%s\" keeps the identifier",
                   back.c_str());
    return 0;
}
