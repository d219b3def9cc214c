// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a parameter record checked against a schema with a key of every type.
//
// The input is lines of KEY=VALUE (a line without '=' is a key with an empty value; the
// value may hold any byte but a newline). Checks: validate() agrees with problems(); no
// message holds a control byte (keys and values from outside are escaped); the integer and
// size parsers agree with a reference built here on std::from_chars, and leave the value
// alone when they refuse; and a record that validates can be read with every typed reader
// without an exception, each giving the reference value of the record's text or default.
#include "fuzz/FuzzCheck.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWParameterSpec.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using XRW::XRWParameterRecord;
using XRW::XRWParameterSchema;
using XRW::XRWParameterSpec;

// The static is built on the first call and shared by later inputs, so nothing may change it
// between runs. Size and integer each appear once with a range and once without, so both the range
// checks and the full 64-bit span are reached. The default 1MiB is 1048576, inside the block range
// of 4096 to 67108864.
const XRWParameterSchema& schema() {
    static const XRWParameterSchema declared = [] {
        XRWParameterSchema s;
        // The path key is required and has no default. textOf relies on that pairing: a key
        // declared with neither would leave it no text to return for a record that validated.
        s.add(XRWParameterSpec::path("path", "a path").require())
            .add(XRWParameterSpec::size("block", "a bounded size")
                     .byDefault("1MiB")
                     .between(4096, 64 << 20))
            .add(XRWParameterSpec::size("limit", "any size").byDefault("0"))
            .add(XRWParameterSpec::integer("count", "a bounded integer")
                     .byDefault("1")
                     .between(-5, 16))
            .add(XRWParameterSpec::integer("offset", "any integer").byDefault("0"))
            .add(XRWParameterSpec::flag("sync", "a flag").byDefault("yes"))
            .add(XRWParameterSpec::enumeration("verify", {"none", "sha256"}, "a choice")
                     .byDefault("none"))
            .add(XRWParameterSpec::text("label", "any text").byDefault(""));
        return s;
    }();
    return declared;
}

// Reference integer syntax: an optional sign, then digits that std::from_chars reads whole.
bool referenceInteger(const std::string& text, std::int64_t* value, bool* overflow) {
    *overflow = false;
    std::size_t begin = 0;
    // std::from_chars takes no plus sign, so it is skipped here; a minus sign is left for
    // from_chars to read.
    if (!text.empty() && text[0] == '+') {
        begin = 1;
    }
    if (begin == text.size() || (begin == 0 && text == "-")) {
        return false;
    }
    const char* first = text.data() + begin;
    const char* last = text.data() + text.size();
    // With the plus skipped, from_chars would read the rest as -1 and accept the text.
    if (*first == '-' && begin == 1) {
        return false; // "+-1"
    }
    if (*first == '-' && (first + 1 == last || first[1] < '0' || first[1] > '9')) {
        return false;
    }
    std::int64_t parsed = 0;
    const std::from_chars_result result = std::from_chars(first, last, parsed);
    // This comes before the range test because from_chars moves past all matching digits even when
    // the number is too large. So 9223372036854775808 reports overflow, while the same digits
    // followed by x are merely malformed and leave the flag false.
    if (result.ptr != last) {
        return false;
    }
    if (result.ec == std::errc::result_out_of_range) {
        *overflow = true;
        return false;
    }
    if (result.ec != std::errc()) {
        return false;
    }
    *value = parsed;
    return true;
}

// Reference size syntax: digits read whole by std::from_chars, times the suffix's power.
bool referenceSize(const std::string& text, std::uint64_t* value, bool* overflow) {
    *overflow = false;
    std::size_t digits = 0;
    // Signs and blanks are not digits, so they end up in the suffix and are refused there.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    const std::string suffix = text.substr(digits);
    std::uint64_t unit = 1;
    if (suffix == "K" || suffix == "KiB") {
        unit = std::uint64_t(1) << 10;
    } else if (suffix == "M" || suffix == "MiB") {
        unit = std::uint64_t(1) << 20;
    } else if (suffix == "G" || suffix == "GiB") {
        unit = std::uint64_t(1) << 30;
    } else if (suffix == "T" || suffix == "TiB") {
        unit = std::uint64_t(1) << 40;
    } else if (!suffix.empty()) {
        // An unknown suffix is refused before the digits are read, so a huge count with a bad
        // suffix is malformed and not an overflow.
        return false;
    }
    if (digits == 0) {
        return false;
    }
    std::uint64_t count = 0;
    const std::from_chars_result result = std::from_chars(text.data(), text.data() + digits, count);
    std::uint64_t bytes = 0;
    // Overflow can arise in two places. When the digits alone exceed 64 bits, from_chars leaves
    // count at 0 and the multiplication would not notice, hence the first test. Otherwise the
    // product decides: 16777215T fits, but 16777216T is 2^24 times 2^40, one past the largest
    // value.
    if (result.ec == std::errc::result_out_of_range ||
        __builtin_mul_overflow(count, unit, &bytes)) {
        *overflow = true;
        return false;
    }
    *value = bytes;
    return true;
}

// Runs both number parsers on a text whatever key it came with. Result and reference start from
// the same 77, so a parser that writes to its output while refusing shows up as a difference.
void checkParsers(const std::string& text) {
    std::int64_t integer = 77;
    std::int64_t expectedInteger = 77;
    bool overflow = false;
    bool expectedOverflow = false;
    const bool integerOk = XRWParameterSpec::parseInteger(text, &integer, &overflow);
    const bool integerExpected = referenceInteger(text, &expectedInteger, &expectedOverflow);
    XRW_FUZZ_CHECK(integerOk == integerExpected && overflow == expectedOverflow,
                   "parseInteger(%s) = %d (overflow %d), reference %d (overflow %d)",
                   XRWParameterSpec::quoted(text).c_str(), integerOk, overflow, integerExpected,
                   expectedOverflow);
    XRW_FUZZ_CHECK(integer == expectedInteger, "parseInteger(%s) gave %lld, reference %lld",
                   XRWParameterSpec::quoted(text).c_str(), (long long)integer,
                   (long long)expectedInteger);

    std::uint64_t size = 77;
    std::uint64_t expectedSize = 77;
    // The flag still holds the integer parser's answer, so parseSize has to clear it itself. For
    // 9223372036854775808 the integer parse overflows but the size parse succeeds, and a stale
    // true would fail the check below.
    const bool sizeOk = XRWParameterSpec::parseSize(text, &size, &overflow);
    const bool sizeExpected = referenceSize(text, &expectedSize, &expectedOverflow);
    XRW_FUZZ_CHECK(sizeOk == sizeExpected && overflow == expectedOverflow,
                   "parseSize(%s) = %d (overflow %d), reference %d (overflow %d)",
                   XRWParameterSpec::quoted(text).c_str(), sizeOk, overflow, sizeExpected,
                   expectedOverflow);
    XRW_FUZZ_CHECK(size == expectedSize, "parseSize(%s) gave %llu, reference %llu",
                   XRWParameterSpec::quoted(text).c_str(), (unsigned long long)size,
                   (unsigned long long)expectedSize);
}

bool hasControlByte(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
        // without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// The reference value of `key` in a record that validated: its text or its default.
std::string textOf(const XRWParameterRecord& record, const XRWParameterSpec& spec) {
    const std::string* value = record.get(spec.name);
    // Call this only for a validated record: the default is dereferenced without a test.
    return value != nullptr ? *value : *spec.defaultValue;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    XRWParameterRecord record;
    std::size_t begin = 0;
    // A final newline starts no extra line, but an empty line in the middle sets an empty key.
    while (begin < input.size()) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string line = input.substr(begin, end - begin);
        // Only the first '=' splits, so label=a=b gives the value a=b. Without one, equals is npos
        // and equals + 1 would wrap to 0, making the whole line the value; the conditional below
        // prevents that.
        const std::size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        record.set(key, value);
        checkParsers(value);
        begin = end + 1;
    }

    const std::vector<std::string> problems = schema().problems(record);
    std::string error;
    const bool valid = schema().validate(record, &error);
    XRW_FUZZ_CHECK(valid == problems.empty(), "validate %d but %zu problems", valid,
                   problems.size());
    // front() is reached only for an invalid record, and the check above has then shown that the
    // list is not empty.
    XRW_FUZZ_CHECK(valid || error == problems.front(), "validate's error is not the first problem");
    for (const std::string& problem : problems) {
        XRW_FUZZ_CHECK(!hasControlByte(problem), "a control byte in %s",
                       XRWParameterSpec::quoted(problem).c_str());
    }
    // Rejection is a normal outcome; the typed reads below are promised only for valid records.
    if (!valid) {
        return 0;
    }
    for (const XRWParameterSpec& spec : schema().specs()) {
        const std::string text = textOf(record, spec);
        bool overflow = false;
        switch (spec.type) {
        case XRW::XRWParameterType::Size: {
            std::uint64_t expected = 0;
            // The macro evaluates its condition once, so this call also fills expected for the
            // next check.
            XRW_FUZZ_CHECK(referenceSize(text, &expected, &overflow),
                           "a valid size the reference refuses");
            XRW_FUZZ_CHECK(schema().getSize(record, spec.name) == expected, "getSize(%s)",
                           spec.name.c_str());
            break;
        }
        case XRW::XRWParameterType::Integer: {
            std::int64_t expected = 0;
            XRW_FUZZ_CHECK(referenceInteger(text, &expected, &overflow),
                           "a valid integer the reference refuses");
            // Both bounds are inclusive and apply only when set: count may be -5 or 16, but not
            // 17.
            XRW_FUZZ_CHECK(!spec.minimum || expected >= *spec.minimum, "below the minimum");
            XRW_FUZZ_CHECK(!spec.maximum || expected <= *spec.maximum, "above the maximum");
            XRW_FUZZ_CHECK(schema().getInteger(record, spec.name) == expected, "getInteger(%s)",
                           spec.name.c_str());
            break;
        }
        case XRW::XRWParameterType::Flag: {
            bool expected = false;
            // Flags have no separate reference; parseFlag supplies the value that getFlag must
            // match.
            XRW_FUZZ_CHECK(XRWParameterSpec::parseFlag(text, &expected),
                           "a valid flag parseFlag refuses");
            XRW_FUZZ_CHECK(schema().getFlag(record, spec.name) == expected, "getFlag(%s)",
                           spec.name.c_str());
            break;
        }
        // Path, enumeration and text keys land here and must come back unchanged.
        default:
            XRW_FUZZ_CHECK(schema().getText(record, spec.name) == text, "getText(%s)",
                           spec.name.c_str());
            break;
        }
    }
    // Filling in defaults must not turn a valid record invalid, so the defaults have to satisfy
    // their own types and ranges.
    const XRWParameterRecord completed = schema().withDefaults(record);
    XRW_FUZZ_CHECK(schema().validate(completed, nullptr),
                   "a valid record is invalid with its defaults");
    return 0;
}
