// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWStatus.h"

#include "xrw/runtime/XRWErrorMessage.h"

#include <cstring>
#include <utility>

namespace XRW {

XRWStatus::XRWStatus(int code, std::string text)
    : m_code(code)
    , m_text(code == 0 ? std::string() : std::move(text)) {}

XRWStatus XRWStatus::failure(int code, std::string text) {
    // A failure always fails: code 0 with a reason is a caller's slip, reported as -1.
    return XRWStatus(code == 0 ? -1 : code, std::move(text));
}

XRWStatus XRWStatus::fromErrno(int error, const std::string& what) {
    // Going through failure() means an `error` of 0 still gives a failed status, with code -1.
    return failure(error, what + ": " + std::strerror(error));
}

XRWStatus XRWStatus::fromErrorText(int code) {
    // The text is read at this moment, so call this before another step on the thread replaces it.
    return code == 0 ? XRWStatus() : XRWStatus(code, getErrorMessage());
}

XRWStatus XRWStatus::within(const std::string& context) const {
    // Contexts stack outermost first: text "x" within "b", then within "a", reads "a: b: x".
    return ok() ? *this : XRWStatus(m_code, context + ": " + m_text);
}

int XRWStatus::publish() const {
    if (m_code != 0) {
        // Passed as an argument because a '%' in the text would otherwise act as a format
        // directive. Success leaves the thread's earlier message in place.
        setErrorMessage("%s", m_text.c_str());
    }
    return m_code;
}

} // namespace XRW
