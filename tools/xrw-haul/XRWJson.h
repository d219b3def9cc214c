// SPDX-License-Identifier: Apache-2.0
// The runner's machine-readable output: JSON documents written with nlohmann::json.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace XRW {

// Paths and texts from the system need not be UTF-8; JSON text must be. Invalid bytes are
// written as U+FFFD, so a document is always valid JSON (and a name with such bytes can
// only be matched approximately). Keys keep the order they were set in.
class XRWJson {
public:
    // One line of compact JSON and a newline.
    static std::string line(const nlohmann::ordered_json& value);
    // Writes line(value) to `fd` in full; returns false on a write error.
    static bool writeLine(int fd, const nlohmann::ordered_json& value);
};

} // namespace XRW
