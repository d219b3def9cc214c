// SPDX-License-Identifier: Apache-2.0
// The outcome of a step of the disk module: a code (0 for success) and the reason.
#pragma once

#include <string>

namespace XRW {

// code is 0 for success, else an errno value (or -1 when no system error applies); text says
// what failed and why, in words a user can act on. A default one is success.
struct XRWDiskStatus {
    int code = 0;
    std::string text;

    bool ok() const { return code == 0; }
    static XRWDiskStatus success() { return XRWDiskStatus(); }
    static XRWDiskStatus failure(int code, std::string text) {
        XRWDiskStatus status;
        status.code = code == 0 ? -1 : code;
        status.text = std::move(text);
        return status;
    }
};

} // namespace XRW
