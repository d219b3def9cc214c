// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWErrorMessage.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace XRW {

namespace {
thread_local std::string t_errorText;
}

void setErrorMessage(const char* format, ...) {
    if (format == nullptr) {
        t_errorText.clear();
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses up `args`, so the writing pass needs a copy taken before it.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        t_errorText = format;
    } else {
        // One extra byte for the NUL: "abc" measures 3 and needs 4. Formatting into a separate
        // buffer lets an argument point at the current error text, which is replaced only
        // afterwards.
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        t_errorText.assign(text.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
}

const char* getErrorMessage() {
    return t_errorText.c_str();
}

} // namespace XRW
