// SPDX-License-Identifier: Apache-2.0
// The outcome of one step of the kit, a module or the agent: a code and the text that says why.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// Code 0 is success (and carries no text); any other code is a failure whose text names what
// failed and why, for a person: "cannot open '/srv/a': Permission denied". Codes are errno
// values where the failure came from the operating system (the code reaches the caller of
// the haul unchanged), XRWCancellation's codes for a cancelled or timed-out step, or -1.
//
// The library's fixed classes report through int results and this thread's error text
// (setErrorMessage); publish() turns a status into that form and fromErrorText() back, so a
// status crosses that boundary exactly once, where the kit calls or is called by them.
//
// Plain value type.
class XRW_KIT_API XRWStatus {
public:
    XRWStatus() = default;

    static XRWStatus failure(int code, std::string text);
    // `error` (an errno value, never 0) as the code; "WHAT: strerror(error)" as the text.
    static XRWStatus fromErrno(int error, const std::string& what);
    // `code` with this thread's error text; success when `code` is 0.
    static XRWStatus fromErrorText(int code);

    bool ok() const { return m_code == 0; }
    explicit operator bool() const { return ok(); }
    int code() const { return m_code; }
    const std::string& text() const { return m_text; }

    // This status with "CONTEXT: " put before its text (success stays success).
    XRWStatus within(const std::string& context) const;

    // Sets this thread's error text to text() when failed, and returns code().
    int publish() const;

private:
    XRWStatus(int code, std::string text);

    int m_code = 0;
    std::string m_text;
};

} // namespace XRW
