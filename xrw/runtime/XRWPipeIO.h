// SPDX-License-Identifier: Apache-2.0
// The pipe transport's blocking primitives that differ by platform, under one interface.
#pragma once

#include "xrw/runtime/XRWHandle.h"

#include <cstddef>
#include <memory>
#include <string>

namespace XRW {
namespace pipeio {

// Internal to the runtime library: the message framing (XRWPipeCommon.cpp) is written once
// on top of these; each platform's pipe file implements them. Called on the transferring
// thread only.

// Whether the holder has a handle to transfer through.
bool usable(const std::shared_ptr<XRWHandle>& handle);

// One blocking transfer of up to `size` bytes: the count (0 from a read is end of stream),
// or a negative value on a transfer error (lastErrorText() then says why). Nothing moves
// for a size of 0.
long receiveSome(const XRWHandle& handle, char* data, std::size_t size);
long sendSome(const XRWHandle& handle, const char* data, std::size_t size);

// The system's text for the last failed transfer on this thread.
std::string lastErrorText();

} // namespace pipeio
} // namespace XRW
