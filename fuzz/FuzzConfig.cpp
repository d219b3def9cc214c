// SPDX-License-Identifier: Apache-2.0
// Fuzz target: XRWConfigurationStore::parse on arbitrary text.
//
// `out` and `error` start with sentinel contents. On success: the result is 0, every
// setting has a non-empty key that is trimmed, holds no '=' and is not a mapping line, every
// value is trimmed, every mapping has a protocol and an address without blanks, and writing
// the store back out in the file format parses to the same store. On failure: the result is
// the number N of a line of the text, the error reads "line N: ...", `out` is untouched, the
// lines before N parse on their own, and line N on its own fails as line 1.
#include "fuzz/FuzzCheck.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char* const blanks = " \t\r";

bool sameInfo(const XRW::XRWConnectionInfo& a, const XRW::XRWConnectionInfo& b) {
    return a.m_protocol == b.m_protocol && a.m_address == b.m_address && a.m_port == b.m_port;
}

bool sameStore(const XRW::XRWConfigurationStore& a, const XRW::XRWConfigurationStore& b) {
    if (a.m_settings != b.m_settings || a.m_mappings.size() != b.m_mappings.size()) {
        return false;
    }
    return std::equal(a.m_mappings.begin(), a.m_mappings.end(), b.m_mappings.begin(),
                      [](const auto& x, const auto& y) {
                          return x.first == y.first && sameInfo(x.second, y.second);
                      });
}

XRW::XRWConfigurationStore sentinelStore() {
    XRW::XRWConfigurationStore store;
    store.m_settings["/sentinel/key"] = "sentinel value";
    XRW::XRWEID eid;
    XRW_FUZZ_CHECK(eid.fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") == 0, "sentinel EID");
    store.m_mappings[eid] = XRW::XRWConnectionInfo("sentinel", "sentinel.example", 7);
    return store;
}

bool isTrimmed(const std::string& text) {
    return text.empty() || (std::string(blanks).find(text.front()) == std::string::npos &&
                            std::string(blanks).find(text.back()) == std::string::npos);
}

bool hasSpace(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// The number of lines that a line-by-line reader sees: a last line without '\n' counts.
std::size_t lineCount(const std::string& text) {
    std::size_t count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return count + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Lines [first, first + count) of `text`, each with its '\n'.
std::string lines(const std::string& text, std::size_t first, std::size_t count) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < first && begin != std::string::npos; ++i) {
        begin = text.find('\n', begin);
        begin = begin == std::string::npos ? begin : begin + 1;
    }
    if (begin == std::string::npos) {
        return std::string();
    }
    std::size_t end = begin;
    for (std::size_t i = 0; i < count && end != std::string::npos; ++i) {
        end = text.find('\n', end);
        end = end == std::string::npos ? end : end + 1;
    }
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string writeOut(const XRW::XRWConfigurationStore& store) {
    std::string text;
    for (const auto& setting : store.m_settings) {
        text += setting.first + " = " + setting.second + "\n";
    }
    for (const auto& mapping : store.m_mappings) {
        text += "eid " + mapping.first.toString() + " = " + mapping.second.m_protocol + " " +
                mapping.second.m_address + " " + std::to_string(mapping.second.m_port) + "\n";
    }
    return text;
}

void checkParsed(const XRW::XRWConfigurationStore& store) {
    for (const auto& setting : store.m_settings) {
        const std::string& key = setting.first;
        const std::string& value = setting.second;
        XRW_FUZZ_CHECK(!key.empty(), "a setting has a key");
        XRW_FUZZ_CHECK(isTrimmed(key) && isTrimmed(value), "key \"%s\" and its value are trimmed",
                       key.c_str());
        XRW_FUZZ_CHECK(key.find('=') == std::string::npos, "key \"%s\" holds no '='", key.c_str());
        XRW_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                       "a setting stays within its line");
        XRW_FUZZ_CHECK(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos,
                       "a setting holds no NUL");
        XRW_FUZZ_CHECK(key[0] != '#', "a comment line is no setting");
        XRW_FUZZ_CHECK(key.compare(0, 4, "eid ") != 0 && key.compare(0, 4, "eid\t") != 0,
                       "a mapping line is no setting: \"%s\"", key.c_str());
    }
    for (const auto& mapping : store.m_mappings) {
        const XRW::XRWConnectionInfo& info = mapping.second;
        XRW_FUZZ_CHECK(!info.m_protocol.empty() && !info.m_address.empty(),
                       "a mapping has a protocol and an address");
        XRW_FUZZ_CHECK(!hasSpace(info.m_protocol) && !hasSpace(info.m_address),
                       "protocol \"%s\" and address \"%s\" are single words",
                       info.m_protocol.c_str(), info.m_address.c_str());
    }
    XRW::XRWConfigurationStore again;
    std::string error;
    std::string text = writeOut(store);
    int result = XRW::XRWConfigurationStore::parse(text, again, error);
    XRW_FUZZ_CHECK(result == 0, "the store written out parses (%s)", error.c_str());
    XRW_FUZZ_CHECK(sameStore(again, store), "the store written out parses to the same store");
}

void checkRejected(const std::string& text, int result, const std::string& error,
                   const XRW::XRWConfigurationStore& out) {
    std::size_t count = lineCount(text);
    XRW_FUZZ_CHECK(result >= 1 && static_cast<std::size_t>(result) <= count,
                   "line %d is one of the %zu lines", result, count);
    std::string prefix = "line " + std::to_string(result) + ": ";
    XRW_FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0 && error.size() > prefix.size(),
                   "the error \"%s\" names line %d and a reason", error.c_str(), result);
    XRW_FUZZ_CHECK(sameStore(out, sentinelStore()), "a failed parse leaves the output untouched");

    std::size_t line = static_cast<std::size_t>(result);
    XRW::XRWConfigurationStore scratch;
    std::string scratchError;
    XRW_FUZZ_CHECK(
        XRW::XRWConfigurationStore::parse(lines(text, 0, line - 1), scratch, scratchError) == 0,
        "the lines before line %zu parse (%s)", line, scratchError.c_str());
    XRW_FUZZ_CHECK(
        XRW::XRWConfigurationStore::parse(lines(text, line - 1, 1), scratch, scratchError) == 1,
        "line %zu fails on its own", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    XRW::XRWConfigurationStore out = sentinelStore();
    std::string error = "sentinel error";
    int result = XRW::XRWConfigurationStore::parse(text, out, error);
    if (result == 0) {
        checkParsed(out);
    } else {
        checkRejected(text, result, error, out);
    }
    return 0;
}
