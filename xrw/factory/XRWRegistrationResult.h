// SPDX-License-Identifier: Apache-2.0
// The outcome of registering a creator or an agent parameter under a name.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// Registered: the name was new and the entry was stored. Replaced: an explicit replace
// found the name and put the new entry in place of the old one. Duplicate: the name was
// already present; nothing was changed and the entry stored first stays in use.
// EmptyCreator: the creator given was empty (a null reference, an empty function object or
// a null function pointer); nothing was changed.
enum class XRWRegistrationResult { Registered, Replaced, Duplicate, EmptyCreator };

// "Registered", "Replaced", "Duplicate" or "EmptyCreator", for log lines and diagnostics.
inline const char* toString(XRWRegistrationResult result) {
    switch (result) {
    case XRWRegistrationResult::Registered:
        return "Registered";
    case XRWRegistrationResult::Replaced:
        return "Replaced";
    case XRWRegistrationResult::Duplicate:
        return "Duplicate";
    case XRWRegistrationResult::EmptyCreator:
        return "EmptyCreator";
    }
    return "?";
}

} // namespace XRW
