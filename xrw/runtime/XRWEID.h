// SPDX-License-Identifier: Apache-2.0
// The environment identifier that names an agent's environment.
#pragma once

#include "xrw/runtime/XRWGUIDBase.h"

namespace XRW {

// An identifier in XRWGUIDBase's text form; plain value type.
class XRW_RUNTIME_API XRWEID : public XRWGUIDBase {};

} // namespace XRW
