// SPDX-License-Identifier: Apache-2.0
// Export macro of the file-haul module: XRW_FILEHAUL_API marks what the module offers.
#pragma once

#define XRW_FILEHAUL_API __attribute__((visibility("default")))
