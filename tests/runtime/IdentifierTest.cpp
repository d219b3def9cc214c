// SPDX-License-Identifier: Apache-2.0
// Identifier text: the canonical form read and written back, and every other text refused
// without changing the identifier and without reading past the text's NUL.
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWGUIDBase.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using XRW::XRWEID;
using XRW::XRWGUIDBase;

// Checks an identifier class's text parser and writer against a canonical string form. GuardedText
// places each input against an inaccessible page, and the tests hand its pointer to fromString, so
// an overlong read crashes the test instead of passing unnoticed. Accepted texts are compared with
// toString after lowering their case. For refused texts, an identifier is first filled from this
// held value, which must still be there afterwards.
const char* const kHeld = "01234567-89ab-cdef-0123-456789abcdef";

std::string lower(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF, which a signed char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Puts a text so that its NUL is the last readable byte: the next page is inaccessible, so
// a read past the NUL faults.
class GuardedText {
public:
    // Needs a non-null, NUL-terminated text that fits in one page with its NUL. If the mapping
    // fails, the test is marked failed and get() returns null.
    explicit GuardedText(const char* text) {
#if defined(_WIN32)
        SYSTEM_INFO system{};
        ::GetSystemInfo(&system);
        m_page = system.dwPageSize;
        // Both pages come from one allocation, so the second is certain to follow the first
        // directly.
        void* map = ::VirtualAlloc(nullptr, 2 * m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (map == nullptr) {
            ADD_FAILURE() << "VirtualAlloc: error " << ::GetLastError();
            return;
        }
        m_base = static_cast<char*>(map);
        DWORD previous = 0;
        // Protection applies to whole pages, so the text must end exactly at this boundary for the
        // guard to catch a one-byte overrun.
        if (!::VirtualProtect(m_base + m_page, m_page, PAGE_NOACCESS, &previous)) {
            ADD_FAILURE() << "VirtualProtect: error " << ::GetLastError();
        }
#else
        m_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* map =
            mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::strerror(errno);
            return;
        }
        m_base = static_cast<char*>(map);
        if (mprotect(m_base + m_page, m_page, PROT_NONE) != 0) {
            ADD_FAILURE() << "mprotect: " << std::strerror(errno);
        }
#endif
        std::size_t size = std::strlen(text) + 1;
        // With a 4096-byte page and a 36-character text, size is 37: the copy starts at offset
        // 4059, its NUL sits at 4095, and offset 4096 faults.
        m_text = m_base + m_page - size;
        std::memcpy(m_text, text, size);
    }
    ~GuardedText() {
        // m_base is null only when the mapping failed, and then there is nothing to release.
        if (m_base != nullptr) {
#if defined(_WIN32)
            ::VirtualFree(m_base, 0, MEM_RELEASE);
#else
            munmap(m_base, 2 * m_page);
#endif
        }
    }
    // A copy would share the mapping and release it a second time.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    const char* get() const {
        return m_text;
    }

private:
    std::size_t m_page = 0;
    char* m_base = nullptr;
    char* m_text = nullptr;
};

TEST(Identifier, CanonicalTextRoundTrips) {
    const char* const texts[] = {
        "00000000-0000-0000-0000-000000000000",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
        "aBcDeF01-2345-6789-AbCd-Ef0123456789",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        GuardedText guarded(text);
        XRWEID eid;
        ASSERT_EQ(eid.fromString(guarded.get()), 0);
        EXPECT_EQ(eid.toString(), lower(text)) << "written back in lower case";
        XRWEID again;
        // The temporary string outlives the fromString call, so its c_str() pointer stays valid
        // while it is parsed.
        ASSERT_EQ(again.fromString(eid.toString().c_str()), 0);
        EXPECT_EQ(again, eid);
    }
}

TEST(Identifier, TextMapsToBytesInOrder) {
    XRWGUIDBase id;
    ASSERT_EQ(id.fromString("00112233-4455-6677-8899-aabbccddeeff"), 0);
    for (std::size_t i = 0; i < 16; ++i) {
        // Each pair of digits is one byte, in text order: "00" gives 0, "11" gives 0x11, and "ff"
        // gives 15 * 0x11 = 0xff. Storing the first group as a little-endian integer would put
        // 0x33 at byte 0 and fail here.
        EXPECT_EQ(id.bytes()[i], i * 0x11) << "byte " << i;
    }
    EXPECT_EQ(XRWGUIDBase().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Identifier, EveryOtherTextIsRefusedAndLeavesTheIdentifierAsItWas) {
    // The entries with one misplaced dash keep the full 36 characters, so a length check alone
    // does not refuse them. In the last entry, three non-ASCII bytes and five digits fill the
    // eight-byte first group.
    const char* const texts[] = {
        "",
        "0",
        "01234567",
        "01234567-",
        "01234567-89ab-cdef-0123-456789abcde",   // one digit short
        "01234567-89ab-cdef-0123-456789abcdef0", // one digit too many
        "01234567-89ab-cdef-0123-456789abcdeg",  // non-hex at the end
        "g1234567-89ab-cdef-0123-456789abcdef",  // non-hex at the start
        "0123456x-89ab-cdef-0123-456789abcdef",
        "01234567-89ab-cdef-01 3-456789abcdef", // blank inside
        "012345678-9ab-cdef-0123-456789abcdef", // first dash one place late
        "0123456-789ab-cdef-0123-456789abcdef", // first dash one place early
        "01234567-89abc-def-0123-456789abcdef",
        "01234567-89ab-cdef0-123-456789abcdef",
        "01234567-89ab-cdef-01234-56789abcdef",
        "0123456789abcdef0123456789abcdef",      // no dashes
        "01234567089ab0cdef001230456789abcdef",  // digits where the dashes go
        "01234567-89ab-cdef-0123-4567-89abcdef", // a dash too many
        "{01234567-89ab-cdef-0123-456789abcdef}",
        "{01234567-89ab-cdef-0123-456789abcdef",
        " 01234567-89ab-cdef-0123-456789abcdef",
        "01234567-89ab-cdef-0123-456789abcdef ",
        "01234567-89ab-cdef-0123-456789abcdef\n",
        "01234567-89ab-cdef-0123-456789abcdef-",
        "+1234567-89ab-cdef-0123-456789abcdef",
        "0x234567-89ab-cdef-0123-456789abcdef",
        "\xef\xbc\x90\x31\x32\x33\x34\x35-89ab-cdef-0123-456789abcdef", // non-ASCII digit
    };
    for (const char* text : texts) {
        // The quotes make an empty text and leading or trailing blanks visible in a failure
        // message.
        SCOPED_TRACE(std::string("\"") + text + "\"");
        GuardedText guarded(text);
        XRWEID eid;
        ASSERT_EQ(eid.fromString(kHeld), 0);
        EXPECT_NE(eid.fromString(guarded.get()), 0);
        // The held text is already lower case, so it compares directly with toString. An
        // identifier reset to zeros on failure would show up here.
        EXPECT_EQ(eid.toString(), kHeld);
    }
}

// Null has its own test because GuardedText calls strlen on its argument and could not carry it.
TEST(Identifier, NullTextIsRefused) {
    XRWEID eid;
    ASSERT_EQ(eid.fromString(kHeld), 0);
    EXPECT_NE(eid.fromString(nullptr), 0);
    EXPECT_EQ(eid.toString(), kHeld);
}

} // namespace
