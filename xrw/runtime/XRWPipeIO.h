// The pipe transport's blocking primitives that differ by platform, under one interface.
#pragma once

#include "xrw/runtime/XRWHandle.h"

#include <cstddef>
#include <memory>
#include <string>

namespace XRW {
namespace pipeio {

// Internal to the runtime library: the message framing (XRWPipeFraming.cpp) is written once
// on top of these; each platform's pipe file implements them. Called on the transferring
// thread only.

// Whether the holder has a handle to transfer through.
bool usable(const std::shared_ptr<XRWHandle>& handle);

// Reads exactly `size` bytes: 0 when done, 1 when the peer closed before the first byte, 2
// when it closed part-way, -1 on a transfer error (lastErrorText() then says why).
int receiveAll(const XRWHandle& handle, char* data, std::size_t size);

// Writes all `size` bytes: 0, or -1 on failure (the peer closed included).
int sendAll(const XRWHandle& handle, const char* data, std::size_t size);

// The system's text for the last failed transfer on this thread.
std::string lastErrorText();

} // namespace pipeio
} // namespace XRW
