// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/internal/XRWWindowsErrorText.h"

#include <cstdio>

#include <windows.h>

namespace XRW {

// Turns a Windows error code into the system's message followed by the number, or into the number
// alone when the system has no text.
std::string windowsErrorText(unsigned long code) {
    char text[512];
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    // System messages usually end in a line break, which would split the text before the appended
    // number.
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        --length;
    }
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", code);
    if (length == 0) {
        return number;
    }
    return std::string(text, length) + " (" + number + ")";
}

} // namespace XRW
