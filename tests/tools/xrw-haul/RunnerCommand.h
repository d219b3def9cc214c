// SPDX-License-Identifier: Apache-2.0
// Test helper: the command lines the runner tests start xrw-haul with, and how a trace names one.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace XRWTest {

// The xrw-haul binary under test (its path comes from the build).
inline const std::string runner = XRW_HAUL_BINARY;

// The command line that runs xrw-haul with `arguments`.
inline std::vector<std::string> haul(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), runner);
    return arguments;
}

// The words of a command line, each followed by a space, to name it in a trace.
inline std::string joined(const std::vector<std::string>& words) {
    std::ostringstream text;
    for (const std::string& word : words) {
        text << word << ' ';
    }
    return text.str();
}

} // namespace XRWTest
