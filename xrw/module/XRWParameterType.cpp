// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameterType.h"

namespace XRW {

namespace {

// Converts parameter types to names and back with a single set of spellings, the switch in
// toString: parsing walks this array and compares each entry's name. An enumerator left out here
// would still print but never parse.
constexpr XRWParameterType kTypes[] = {XRWParameterType::Text,    XRWParameterType::Path,
                                       XRWParameterType::Integer, XRWParameterType::Size,
                                       XRWParameterType::Flag,    XRWParameterType::Enumeration};

} // namespace

const char* toString(XRWParameterType type) {
    switch (type) {
    case XRWParameterType::Text:
        return "text";
    case XRWParameterType::Path:
        return "path";
    case XRWParameterType::Integer:
        return "integer";
    case XRWParameterType::Size:
        return "size";
    case XRWParameterType::Flag:
        return "flag";
    case XRWParameterType::Enumeration:
        return "enumeration";
    }
    // Reached by a value that is no enumerator, such as one made by a cast.
    return "?";
}

bool parseParameterType(const std::string& name, XRWParameterType* type) {
    for (const XRWParameterType candidate : kTypes) {
        if (name == toString(candidate)) {
            *type = candidate;
            return true;
        }
    }
    // *type is left as it was.
    return false;
}

} // namespace XRW
