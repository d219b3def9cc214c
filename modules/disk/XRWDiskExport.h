// SPDX-License-Identifier: Apache-2.0
// Export macro of the disk module: XRW_DISK_API marks what the module offers.
#pragma once

#define XRW_DISK_API __attribute__((visibility("default")))
