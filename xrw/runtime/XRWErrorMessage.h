// SPDX-License-Identifier: Apache-2.0
// The agent's error text: the reason a failing step leaves for the step that reports it.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// The text is kept per thread. setErrorMessage formats printf-style and replaces the text;
// getErrorMessage returns it, never null (an empty text before the first set). The pointer
// stays valid until the next setErrorMessage on the same thread.
XRW_RUNTIME_API void setErrorMessage(const char* format, ...) XRW_PRINTF_FORMAT(1, 2);
XRW_RUNTIME_API const char* getErrorMessage();

} // namespace XRW
