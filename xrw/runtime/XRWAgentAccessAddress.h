// SPDX-License-Identifier: Apache-2.0
// Where the agent finds its own access address: a variable holding a function.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// Writes the agent's own access address into `out` and returns 0, or returns non-zero
// when it cannot be determined. `in` selects an interface by name; empty means any.
using XRWAgentAccessAddressFunction = int (*)(std::string& out, const std::string& in);

// The default finds the first non-loopback IPv4 address of the host (getifaddrs; on
// Windows GetAdaptersAddresses, where `in` names an adapter). Tests
// and embedders may assign another function; assign it while no other thread calls it.
XRW_RUNTIME_API extern XRWAgentAccessAddressFunction getConfigAgentAccessAddress;

// The default function, so that a swapped one can be restored.
XRW_RUNTIME_API int defaultAgentAccessAddress(std::string& out, const std::string& in);

} // namespace XRW
