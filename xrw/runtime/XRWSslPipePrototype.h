// SPDX-License-Identifier: Apache-2.0
// The TLS pipe of the transport, as far as its name is concerned.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

class XRW_RUNTIME_API XRWSslPipePrototype {
public:
    // The class name of the TLS pipe, "XRWSslPipe": the default transfer protocol name.
    static std::string getClassName();
};

} // namespace XRW
