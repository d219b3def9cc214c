// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameterSpec.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

namespace XRW {

namespace {

// Declares single parameters and turns their text into integers, sizes and flags. The factory
// functions and chained setters only fill in fields; isWellFormed() judges the finished spec,
// including its default, which it passes through check(). check() parses a value by type, applies
// the limits or choices, and builds its message from quoted() and accepts(). Parsing avoids
// exceptions and the locale: parseInteger() and parseSize() work out the largest magnitude allowed
// and leave the digits to parseDigits(), which tells malformed text from a number that is too
// large.
struct SizeSuffix {
    const char* text;
    unsigned shift;
};

// Every suffix parseSize takes; the first of each pair is the short form.
constexpr SizeSuffix kSizeSuffixes[] = {{"K", 10}, {"KiB", 10}, {"M", 20}, {"MiB", 20},
                                        {"G", 30}, {"GiB", 30}, {"T", 40}, {"TiB", 40}};

// Words in both lists must be lower case, because equalsIgnoringCase() lowers only the text it is
// given.
const char* const kFlagTrue[] = {"true", "yes", "on", "1"};
const char* const kFlagFalse[] = {"false", "no", "off", "0"};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Handles ASCII letters only, so the result does not depend on the process locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& text, const char* word) {
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        if (lower(text[i]) != word[i]) {
            return false;
        }
    }
    // Both must end together: "ye" stops at i = 2 with 's' still left in "yes", and a text with an
    // extra NUL byte is longer than the word.
    return i == text.size() && word[i] == '\0';
}

// Digits only, at least one; the value in *value unless it exceeds `limit` (*overflow).
bool parseDigits(const std::string& text, std::size_t begin, std::size_t end, std::uint64_t limit,
                 std::uint64_t* value, bool* overflow) {
    // Rejects an empty text, a lone sign and a suffix without digits.
    if (begin == end) {
        return false;
    }
    std::uint64_t result = 0;
    bool tooLarge = false;
    for (std::size_t i = begin; i < end; ++i) {
        // Still tested after the number has become too large, so "99999999999999999999x" counts as
        // malformed, not as out of range.
        if (!isDigit(text[i])) {
            return false;
        }
        const std::uint64_t digit = std::uint64_t(text[i] - '0');
        // Asks whether result * 10 + digit would exceed the limit without computing it, since that
        // could wrap. With the limit 9223372036854775807 and result 922337203685477580, digit 7
        // gives a bound of 922337203685477580 and passes; digit 8 gives one less and fails.
        // `limit` must be at least 9, or the subtraction would wrap.
        if (!tooLarge && (result > (limit - digit) / 10)) {
            tooLarge = true;
        }
        if (!tooLarge) {
            result = result * 10 + digit;
        }
    }
    if (tooLarge) {
        *overflow = true;
        return false;
    }
    *value = result;
    return true;
}

// Decimal text through snprintf: decimal's digit table is a unique-bound symbol that
// would keep the library from ever being unloaded.
std::string decimal(std::uint64_t value) {
    // The longest text is 20 characters, for the largest unsigned value or the lowest signed one,
    // plus the terminating NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

std::string decimal(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

// A std::string can hold a NUL byte, but a C interface such as open() would take the text as
// ending there.
bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        // Tests the text built so far, so a leading empty item would get no separator;
        // isWellFormed() refuses empty choices.
        if (!text.empty()) {
            text += ", ";
        }
        text += item;
    }
    return text;
}

bool validName(const std::string& name) {
    if (name.empty() ||
        !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        return false;
    }
    // '=' is not in the allowed set, so a valid name can always be given as KEY=VALUE to
    // XRWParameterRecord::assign().
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Leaves limits, choices, default and the required mark as the spec's own initial values; callers
// set them afterwards.
XRWParameterSpec make(std::string name, XRWParameterType type, std::string description) {
    XRWParameterSpec spec;
    spec.name = std::move(name);
    spec.type = type;
    spec.description = std::move(description);
    return spec;
}

} // namespace

XRWParameterSpec XRWParameterSpec::text(std::string name, std::string description) {
    return make(std::move(name), XRWParameterType::Text, std::move(description));
}

XRWParameterSpec XRWParameterSpec::path(std::string name, std::string description) {
    return make(std::move(name), XRWParameterType::Path, std::move(description));
}

XRWParameterSpec XRWParameterSpec::integer(std::string name, std::string description) {
    return make(std::move(name), XRWParameterType::Integer, std::move(description));
}

XRWParameterSpec XRWParameterSpec::size(std::string name, std::string description) {
    return make(std::move(name), XRWParameterType::Size, std::move(description));
}

XRWParameterSpec XRWParameterSpec::flag(std::string name, std::string description) {
    return make(std::move(name), XRWParameterType::Flag, std::move(description));
}

XRWParameterSpec XRWParameterSpec::enumeration(std::string name, std::vector<std::string> choices,
                                               std::string description) {
    XRWParameterSpec spec =
        make(std::move(name), XRWParameterType::Enumeration, std::move(description));
    spec.choices = std::move(choices);
    return spec;
}

// The setters return the same object for chaining and check nothing. A contradiction, such as a
// required parameter with a default, is found by isWellFormed(), so the order of the calls does
// not matter.
XRWParameterSpec& XRWParameterSpec::require() {
    required = true;
    return *this;
}

XRWParameterSpec& XRWParameterSpec::byDefault(std::string value) {
    defaultValue = std::move(value);
    return *this;
}

XRWParameterSpec& XRWParameterSpec::atLeast(std::int64_t value) {
    minimum = value;
    return *this;
}

XRWParameterSpec& XRWParameterSpec::atMost(std::int64_t value) {
    maximum = value;
    return *this;
}

// Replaces both limits, whatever atLeast() or atMost() set before.
XRWParameterSpec& XRWParameterSpec::between(std::int64_t low, std::int64_t high) {
    minimum = low;
    maximum = high;
    return *this;
}

// For callers that need no reason for a failure; `value` is left untouched when the result is
// false.
bool XRWParameterSpec::parseInteger(const std::string& text, std::int64_t* value) {
    bool overflow = false;
    return parseInteger(text, value, &overflow);
}

bool XRWParameterSpec::parseInteger(const std::string& text, std::int64_t* value, bool* overflow) {
    *overflow = false;
    std::size_t begin = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        begin = 1;
    }
    // The negative side reaches one further: 9223372036854775808 is accepted after '-' but is out
    // of range without it.
    const std::uint64_t limit = negative
                                    ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                    : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    if (!parseDigits(text, begin, text.size(), limit, &magnitude, overflow)) {
        return false;
    }
    if (negative) {
        // -(2^63) is representable; negate in unsigned arithmetic, then convert.
        *value = magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                    : -std::int64_t(magnitude);
    } else {
        *value = std::int64_t(magnitude);
    }
    return true;
}

bool XRWParameterSpec::parseSize(const std::string& text, std::uint64_t* value) {
    bool overflow = false;
    return parseSize(text, value, &overflow);
}

bool XRWParameterSpec::parseSize(const std::string& text, std::uint64_t* value, bool* overflow) {
    *overflow = false;
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) {
        ++digits;
    }
    // Everything after the leading digits is the suffix, so a sign, a space or a fraction ends up
    // there and is refused as unknown.
    const std::string suffix = text.substr(digits);
    unsigned shift = 0;
    if (!suffix.empty()) {
        bool known = false;
        for (const SizeSuffix& candidate : kSizeSuffixes) {
            // Suffixes are matched by exact case, unlike flags: "k" and "KB" are refused.
            if (suffix == candidate.text) {
                shift = candidate.shift;
                known = true;
                break;
            }
        }
        if (!known) {
            return false;
        }
    }
    std::uint64_t count = 0;
    // Shifting the limit down first ensures that the shift of the count below loses no bits. For
    // "T" the limit is 16777215, so "16777216T" is reported as overflow instead of wrapping to 0.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() >> shift;
    if (!parseDigits(text, 0, digits, limit, &count, overflow)) {
        return false;
    }
    *value = count << shift;
    return true;
}

// `value` is written only when a word matches.
bool XRWParameterSpec::parseFlag(const std::string& text, bool* value) {
    for (const char* word : kFlagTrue) {
        if (equalsIgnoringCase(text, word)) {
            *value = true;
            return true;
        }
    }
    for (const char* word : kFlagFalse) {
        if (equalsIgnoringCase(text, word)) {
            *value = false;
            return true;
        }
    }
    return false;
}

std::string XRWParameterSpec::quoted(const std::string& text) {
    // Counts bytes of the input, not of the output, where an escaped byte takes four characters. A
    // text of exactly 80 bytes is shown whole; a longer one is cut and marked with "...".
    constexpr std::size_t kMaximum = 80;
    std::string result = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == kMaximum) {
            result += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Escapes control characters and everything outside printable ASCII, so a quoted value
        // cannot break a message over several lines. A tab becomes \x09.
        if (c < 0x20 || c >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(c));
            result += escaped;
        } else {
            result += char(c);
        }
    }
    result += "'";
    return result;
}

std::string XRWParameterSpec::sizeText(std::uint64_t bytes) {
    static const char* const kUnits[] = {"TiB", "GiB", "MiB", "KiB"};
    static const unsigned kShifts[] = {40, 30, 20, 10};
    // Zero is divisible by every unit and would otherwise come out as "0TiB".
    if (bytes != 0) {
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint64_t unit = std::uint64_t(1) << kShifts[i];
            // Takes the largest unit that divides the size exactly, so nothing is rounded: 1048576
            // gives "1MiB", while 1536 stays "1536". parseSize() reads each result back to the
            // same number.
            if (bytes % unit == 0) {
                return decimal(bytes / unit) + kUnits[i];
            }
        }
    }
    return decimal(bytes);
}

std::string XRWParameterSpec::accepts() const {
    auto bound = [this](std::int64_t value) {
        // A negative limit on a size is printed as a plain number, because converting it to
        // unsigned would show a huge size. Such a spec is not well formed, but accepts() can still
        // be called on it.
        return type == XRWParameterType::Size && value >= 0 ? sizeText(std::uint64_t(value))
                                                            : decimal(value);
    };
    std::string range;
    // Limits of 1 and 16 give " from 1 to 16"; the leading space lets the text follow the type's
    // wording directly, and no limits leave it empty.
    if (minimum && maximum) {
        range = " from " + bound(*minimum) + " to " + bound(*maximum);
    } else if (minimum) {
        range = " of at least " + bound(*minimum);
    } else if (maximum) {
        range = " of at most " + bound(*maximum);
    }
    switch (type) {
    case XRWParameterType::Text:
        return "any text";
    case XRWParameterType::Path:
        return "a path";
    case XRWParameterType::Integer:
        return "an integer" + range;
    case XRWParameterType::Size:
        return "a size in bytes" + range +
               " (digits with an optional suffix K, M, G, T, KiB, MiB, GiB or TiB)";
    case XRWParameterType::Flag:
        return "a flag (true, false, yes, no, on, off, 1 or 0)";
    case XRWParameterType::Enumeration:
        return "one of: " + joined(choices);
    }
    // Reached only for a type value without a case above.
    return "?";
}

// Each case only picks the wording of the problem; the message is put together once at the end,
// and only when the caller wants it.
bool XRWParameterSpec::check(const std::string& value, std::string* error) const {
    const char* problem = nullptr;
    switch (type) {
    case XRWParameterType::Text:
        // An empty text is accepted here, unlike an empty path.
        if (hasNul(value)) {
            problem = "contains a NUL byte";
        }
        break;
    case XRWParameterType::Path:
        if (value.empty()) {
            problem = "is empty";
        } else if (hasNul(value)) {
            problem = "contains a NUL byte";
        }
        break;
    case XRWParameterType::Integer: {
        std::int64_t number = 0;
        bool overflow = false;
        if (!parseInteger(value, &number, &overflow)) {
            // Overflow of the 64-bit type gets the same wording as a broken limit, since to the
            // user both are numbers outside the range.
            problem = overflow ? "is out of range" : "is not an integer";
        } else if ((minimum && number < *minimum) || (maximum && number > *maximum)) {
            problem = "is out of range";
        }
        break;
    }
    case XRWParameterType::Size: {
        std::uint64_t bytes = 0;
        bool overflow = false;
        if (!parseSize(value, &bytes, &overflow)) {
            // Limits are signed and sizes unsigned, so signs are settled before the casts. A
            // minimum of zero or less excludes nothing, and a negative maximum excludes every
            // size; cast directly, -1 would become the largest unsigned value.
            problem = overflow ? "is out of range" : "is not a size";
        } else if ((minimum && *minimum > 0 && bytes < std::uint64_t(*minimum)) ||
                   (maximum && (*maximum < 0 || bytes > std::uint64_t(*maximum)))) {
            problem = "is out of range";
        }
        break;
    }
    case XRWParameterType::Flag: {
        bool flag = false;
        if (!parseFlag(value, &flag)) {
            problem = "is not a flag";
        }
        break;
    }
    case XRWParameterType::Enumeration: {
        bool found = false;
        for (const std::string& choice : choices) {
            // Choices are compared byte for byte, so letter case matters.
            found = found || choice == value;
        }
        if (!found) {
            problem = "is not one of the choices";
        }
        break;
    }
    }
    if (problem == nullptr) {
        return true;
    }
    if (error != nullptr) {
        *error = "parameter " + quoted(name) + ": " + quoted(value) + " " + problem +
                 "; expected " + accepts();
    }
    return false;
}

bool XRWParameterSpec::isWellFormed(std::string* error) const {
    std::string problem;
    const bool ranged = type == XRWParameterType::Integer || type == XRWParameterType::Size;
    // The tests form one chain, so only the first problem is reported, and the name comes first
    // because the other messages quote it.
    if (!validName(name)) {
        problem = "parameter name " + quoted(name) +
                  " is not valid: it must start with a letter and hold only letters, digits, "
                  "'-', '_' and '.'";
    } else if (type == XRWParameterType::Enumeration && choices.empty()) {
        problem = "parameter " + quoted(name) + " is an enumeration without choices";
    } else if (type != XRWParameterType::Enumeration && !choices.empty()) {
        problem = "parameter " + quoted(name) + " has choices but is not an enumeration";
    } else if (!ranged && (minimum || maximum)) {
        problem = "parameter " + quoted(name) + " has limits but is not an integer or a size";
    } else if (type == XRWParameterType::Size &&
               ((minimum && *minimum < 0) || (maximum && *maximum < 0))) {
        problem = "parameter " + quoted(name) + " is a size with a negative limit";
    } else if (minimum && maximum && *minimum > *maximum) {
        problem = "parameter " + quoted(name) + " has a minimum above its maximum";
    } else if (required && defaultValue) {
        problem = "parameter " + quoted(name) + " is both required and given a default";
    } else {
        // Does nothing for other types, which were refused above if they had choices.
        for (const std::string& choice : choices) {
            if (choice.empty() || hasNul(choice)) {
                problem =
                    "parameter " + quoted(name) + " has an empty choice or one with a NUL byte";
                break;
            }
        }
        std::string defaultError;
        // Runs last because check() relies on the limits and choices tested above. An integer
        // "count" from 1 to 16 with the default "20" gives "the default of parameter 'count': '20'
        // is out of range; expected an integer from 1 to 16".
        if (problem.empty() && defaultValue && !check(*defaultValue, &defaultError)) {
            problem = "the default of " + defaultError;
        }
    }
    if (problem.empty()) {
        return true;
    }
    if (error != nullptr) {
        *error = problem;
    }
    return false;
}

} // namespace XRW
