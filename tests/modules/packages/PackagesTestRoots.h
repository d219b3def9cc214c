// SPDX-License-Identifier: Apache-2.0
// The Debian roots the package-migration tests share (made once per build tree by
// make-test-roots.sh): where they are, copies of the target for one case, and a root's state
// as dpkg and apt show it.
#pragma once

#include <string>

namespace XRWPackagesTest {

extern const std::string roots;

// Why the roots cannot be used (the fixture's reason, or that it did not run); empty when
// they can.
std::string skipReason();
// A new copy of the target root for one case, or empty (with a test failure) when it cannot
// be made.
std::string copyOfTarget();
// Removes a copy made by copyOfTarget() (nothing for an empty path).
void remove(const std::string& copy);
// `dpkg-query -W` (package:architecture, version, status), `apt-mark showmanual` and
// `apt-mark showhold` of `root`, less the lines that contain `leaveOut`.
std::string state(const std::string& root, const std::string& leaveOut = "");
std::string readFile(const std::string& path);

} // namespace XRWPackagesTest
