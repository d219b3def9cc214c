// SPDX-License-Identifier: Apache-2.0
// The outcome of one command: a result code and an error text.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

class XRW_RUNTIME_API XRWRequestErrorData {
public:
    XRWRequestErrorData(int code, const std::string& text)
        : m_code(code)
        , m_text(text) {}

    int m_code;
    std::string m_text;
};

} // namespace XRW
