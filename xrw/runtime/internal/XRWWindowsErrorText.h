// SPDX-License-Identifier: Apache-2.0
// The system's text for a Windows error code, for the runtime's error texts on Windows.
#pragma once

#include <string>

namespace XRW {

// The message that FormatMessage gives for `code` (a GetLastError() value), without the
// trailing line break, followed by the code: "The pipe has been ended. (error 109)". Never
// fails: an unknown code gives "error N". Internal to the runtime library on Windows.
std::string windowsErrorText(unsigned long code);

} // namespace XRW
