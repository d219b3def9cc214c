// SPDX-License-Identifier: Apache-2.0
// The pipe transport's blocking primitives that differ by platform, under one interface.
#pragma once

#include "xrw/runtime/XRWHandle.h"

#include <cstddef>
#include <string>

namespace XRW {
namespace pipeio {

// Internal to the runtime library: the transfers and the message framing
// (XRWIOPipePrototype.cpp) are written once on top of these; each platform's pipe file
// (XRWIOPipePrototypeLinux.cpp, XRWIOPipePrototypeWin32.cpp) implements them. Called on the
// transferring thread only.

// One blocking transfer of up to `size` bytes: the count (0 from a read is end of stream),
// or a negative value on a transfer error (lastErrorText() then says why). Nothing moves
// for a size of 0.
long receiveSome(const XRWHandle& handle, char* data, std::size_t size);
long sendSome(const XRWHandle& handle, const char* data, std::size_t size);

// Makes the handle's send buffer large enough for bulk data (on Linux 1 MiB, as far as the
// system allows), never smaller than it is; best effort: a failure leaves it as it is, which
// works, only slower. Where the buffer is sized when the pipe is made, it does nothing.
void widenSendBuffer(const XRWHandle& handle);

// The system's text for the last failed transfer on this thread.
std::string lastErrorText();

} // namespace pipeio
} // namespace XRW
