// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWRegistrationReport.h"

#include "xrw/module/XRWParameterSpec.h"

namespace XRW {

// Words the outcome in two forms: a stored creator, where detail can only be a schema error, and a
// failure, where detail follows in parentheses.
std::string XRWRegistrationReport::message() const {
    std::string text = "module " + module.label() + ": " + toString(kind) + " " + toString(role) +
                       " " + XRWParameterSpec::quoted(name);
    // refused is tested too because result defaults to Registered and could make a refusal read as
    // success.
    if (!refused && result == XRWRegistrationResult::Registered) {
        return detail.empty() ? text + " registered"
                              : text + " registered, but its parameters cannot be used: " + detail;
    }
    text += " not registered: ";
    text += refused ? "refused" : toString(result);
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

} // namespace XRW
