// SPDX-License-Identifier: Apache-2.0
// Export macro of the package-migration module: XRW_PACKAGES_API marks what the module offers.
#pragma once

#define XRW_PACKAGES_API __attribute__((visibility("default")))
