// SPDX-License-Identifier: Apache-2.0
// Test helper: the raw operating-system handles beneath XRWHandle (descriptors on Linux,
// HANDLEs on Windows), for tests that look under the pipe transport.
#pragma once

#include "xrw/runtime/XRWHandle.h"

#include <cstddef>

namespace XRWTest {

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// The raw handle that `handle` holds.
NativeHandle nativeOf(const XRW::XRWHandle& handle);

// Makes an operating-system pipe (pipe on Linux, CreatePipe on Windows): ends[0] reads,
// ends[1] writes. False when the system refuses.
bool makeNativePipe(NativeHandle ends[2]);

void closeNative(NativeHandle handle);

bool nativeIsOpen(NativeHandle handle);

// Whether a child process would inherit the handle (no FD_CLOEXEC on Linux,
// HANDLE_FLAG_INHERIT on Windows).
bool nativeIsInheritable(NativeHandle handle);

// Whether a byte waits to be read through the handle; neither blocks nor consumes it.
bool nativeHasPendingBytes(NativeHandle handle);

// Reads up to `size` bytes straight through the handle, bypassing the pipe transport;
// blocks until some arrive. The count read (0 at end of stream), or -1.
long nativeRead(NativeHandle handle, void* data, std::size_t size);

// Writes `size` bytes straight through the handle, bypassing the pipe transport (never
// raising SIGPIPE). The count written, or -1.
long nativeWrite(NativeHandle handle, const void* data, std::size_t size);

} // namespace XRWTest
