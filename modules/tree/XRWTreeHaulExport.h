// SPDX-License-Identifier: Apache-2.0
// Export macro of the tree-haul module: XRW_TREEHAUL_API marks what the module offers.
#pragma once

#define XRW_TREEHAUL_API __attribute__((visibility("default")))
