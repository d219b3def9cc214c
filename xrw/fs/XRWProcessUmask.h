// SPDX-License-Identifier: Apache-2.0
// The process's file mode creation mask, read without changing it.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <sys/types.h>

namespace XRW {

// Returns the umask as the kernel reports it in /proc/self/status, or 022 when that cannot
// be read. umask() would have to set a value to read one, for every thread at once; this
// changes nothing. Any thread may call it.
XRW_KIT_API mode_t processUmask();

} // namespace XRW
