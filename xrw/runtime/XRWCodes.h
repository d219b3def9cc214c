// SPDX-License-Identifier: Apache-2.0
// The log levels and the fixed result codes of the library's classes, named once.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// The levels given to Log.put. XRW_LOG_LEVEL sets the highest level shown (default 2).
namespace logLevel {
constexpr int platform = 1; // the platform under the library failed (no channel can be made)
constexpr int failure = 2;  // a step of a haul or a lookup failed
constexpr int trace = 4;    // progress of a haul and what was looked up
} // namespace logLevel

// Result codes with a fixed meaning (0 is success everywhere).
namespace resultCode {
constexpr int channelNotCreated = 422; // a local channel's socket pair could not be made
constexpr int ownAddressUnknown = 402; // "local" could not be turned into the agent's address
constexpr int invalidEid = -6;         // a connection's address is not an EID text
constexpr int noMapping = -16;         // no connection info is configured for an EID
} // namespace resultCode

} // namespace XRW
