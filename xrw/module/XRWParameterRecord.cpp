// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameterRecord.h"

#include "xrw/module/XRWParameterSpec.h"

namespace XRW {

// Keeps a record as one ordered map, so every operation is a map lookup or edit and keys come out
// sorted; only assign() parses its input and can refuse it.
XRWParameterRecord::XRWParameterRecord(std::initializer_list<Values::value_type> values)
    : m_values(values) {}

XRWParameterRecord::XRWParameterRecord(Values values)
    : m_values(std::move(values)) {}

XRWParameterRecord::~XRWParameterRecord() = default;

void XRWParameterRecord::set(const std::string& key, std::string value) {
    m_values[key] = std::move(value);
}

bool XRWParameterRecord::assign(const std::string& assignment, std::string* error) {
    const std::size_t equals = assignment.find('=');
    std::string problem;
    if (equals == std::string::npos) {
        problem = XRWParameterSpec::quoted(assignment) + " is not KEY=VALUE";
    } else if (equals == 0) {
        problem = XRWParameterSpec::quoted(assignment) + " has no key";
    } else if (has(assignment.substr(0, equals))) {
        // Unlike set(), assign() does not overwrite, so a repeated key on a command line is
        // reported.
        problem = "parameter " + XRWParameterSpec::quoted(assignment.substr(0, equals)) +
                  " is given twice";
    } else {
        // For "path=a=b" the first '=' is at 4, giving the key "path" and the value "a=b".
        m_values.emplace(assignment.substr(0, equals), assignment.substr(equals + 1));
        return true;
    }
    if (error != nullptr) {
        *error = problem;
    }
    return false;
}

bool XRWParameterRecord::erase(const std::string& key) {
    return m_values.erase(key) != 0;
}

bool XRWParameterRecord::has(const std::string& key) const {
    return m_values.count(key) != 0;
}

const std::string* XRWParameterRecord::get(const std::string& key) const {
    const auto found = m_values.find(key);
    // Points into the map's own node, which stays put when other keys are added or erased.
    return found == m_values.end() ? nullptr : &found->second;
}

} // namespace XRW
