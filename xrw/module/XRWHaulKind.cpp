// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWHaulKind.h"

namespace XRW {

namespace {

// Converts haul kinds to names and back. The switch and the list are both generated from the
// factory's .def, and parsing searches that list by name, so an entry added there reaches all
// three.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    // Both texts must end together: "Back" against "Backup" stops at index 4 with 'u' left, so it
    // does not match.
    return i == a.size() && b[i] == '\0';
}

} // namespace

const char* toString(XRWHaulKind kind) {
    switch (kind) {
#define XRW_HAUL_CONTROL_REGISTRY(Kind)                                                            \
    case XRWHaulKind::Kind:                                                                        \
        return #Kind;
#include "xrw/factory/XRWHaulControlFactory.def"
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

bool parseHaulKind(const std::string& name, XRWHaulKind* kind) {
    for (const XRWHaulKind candidate : allHaulKinds()) {
        if (equalsIgnoringCase(name, toString(candidate))) {
            *kind = candidate;
            return true;
        }
    }
    // *kind keeps its former value here.
    return false;
}

const std::vector<XRWHaulKind>& allHaulKinds() {
    static const std::vector<XRWHaulKind> kinds = {
#define XRW_HAUL_CONTROL_REGISTRY(Kind) XRWHaulKind::Kind,
#include "xrw/factory/XRWHaulControlFactory.def"
    };
    return kinds;
}

} // namespace XRW
