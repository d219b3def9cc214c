// SPDX-License-Identifier: Apache-2.0
// The name of the TLS pipe of the transport, the default transfer protocol.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// The runtime names the TLS pipe; the pipe itself (XRWSslPipe, a mutually authenticated TLS
// 1.3 connection) lives with the agent's transport, which alone links the TLS library.
class XRW_RUNTIME_API XRWSslPipePrototype {
public:
    // The class name of the TLS pipe, "XRWSslPipe": the default transfer protocol name.
    static std::string getClassName();

protected:
    ~XRWSslPipePrototype() = default;
};

} // namespace XRW
