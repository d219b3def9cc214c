// SPDX-License-Identifier: Apache-2.0
// The declaration of one parameter: name, type, description, default, required, limits.
#pragma once

#include "xrw/module/XRWParameterType.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace XRW {

// One declared key of a creator's parameters. Build it with a named constructor and the
// fluent setters, then add it to an XRWParameterSchema:
//
//   XRWParameterSpec::size("block", "bytes moved per transfer").byDefault("1MiB").between(4096, 64
//   << 20)
//
// The fields are public so a host can list them (xrw-haul describe). `minimum`/`maximum`
// bound Integer values and Size values (for a Size they must not be negative); `choices`
// are the values an Enumeration accepts, in the order they are listed. A spec holds only
// data, so a copy stays valid after the module that made it is unloaded.
//
// The parse functions are the exact syntax of each type (see XRWParameterType); each
// returns false, leaving *value as it was, for anything else: a sign where none is allowed,
// a value beyond the type's range (overflow), an unknown suffix, trailing characters.
struct XRW_KIT_API XRWParameterSpec {
    std::string name;
    XRWParameterType type = XRWParameterType::Text;
    std::string description;
    std::optional<std::string> defaultValue;
    bool required = false;
    std::vector<std::string> choices;
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;

    // A spec of the given type with a name and one-line description.
    static XRWParameterSpec text(std::string name, std::string description);
    static XRWParameterSpec path(std::string name, std::string description);
    static XRWParameterSpec integer(std::string name, std::string description);
    static XRWParameterSpec size(std::string name, std::string description);
    static XRWParameterSpec flag(std::string name, std::string description);
    static XRWParameterSpec enumeration(std::string name, std::vector<std::string> choices,
                                        std::string description);

    // Fluent setters; each returns this spec.
    XRWParameterSpec& require();
    XRWParameterSpec& byDefault(std::string value);
    XRWParameterSpec& atLeast(std::int64_t value);
    XRWParameterSpec& atMost(std::int64_t value);
    XRWParameterSpec& between(std::int64_t low, std::int64_t high);

    // What the key accepts, as a phrase for messages and listings: "an integer from 1 to
    // 16", "a size in bytes (digits with an optional K, M, G, T, KiB, MiB, GiB or TiB)",
    // "one of: none, sha256", ...
    std::string accepts() const;

    // Whether `value` is acceptable for this key; when it is not and `error` is not null,
    // *error says so, naming the key, the value and what the key accepts.
    bool check(const std::string& value, std::string* error) const;

    // Whether this declaration itself is well formed (a name of letters, digits, '-', '_' and '.',
    // choices only for an enumeration and at least one, limits only for integers and sizes
    // and in order, a default that passes check(), not both required and defaulted); when
    // it is not and `error` is not null, *error says why.
    bool isWellFormed(std::string* error) const;

    static bool parseInteger(const std::string& text, std::int64_t* value);
    // As parseInteger, parseSize; also false, with *overflow true, for a value that is well
    // formed but beyond the type's range.
    static bool parseInteger(const std::string& text, std::int64_t* value, bool* overflow);
    static bool parseSize(const std::string& text, std::uint64_t* value, bool* overflow);

    // `text` in single quotes for a message: bytes below 0x20, 0x7f and above as `\xNN`, and
    // cut after 80 bytes with "...", so a value from outside cannot drive a terminal.
    static std::string quoted(const std::string& text);
    // A byte count the way parseSize reads it, with the largest exact unit: "4KiB", "1000".
    static std::string sizeText(std::uint64_t bytes);
    static bool parseSize(const std::string& text, std::uint64_t* value);
    static bool parseFlag(const std::string& text, bool* value);
};

} // namespace XRW
