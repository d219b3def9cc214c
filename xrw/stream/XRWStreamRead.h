// SPDX-License-Identifier: Apache-2.0
// Reading a channel end until a whole piece has arrived: what every sink's record reader does.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"

#include <cstddef>

namespace XRW {

// Stateless; called on the thread that reads the end.
class XRW_KIT_API XRWStreamRead {
public:
    // Reads exactly `size` bytes of `in` into `data`: 0 when they all came; 1 when the stream
    // ended first (*got, when not null, says after how many); -1 when a read failed (the
    // channel broke).
    static int exactly(XRWChannelEndPrototype& in, void* data, std::size_t size,
                       std::size_t* got = nullptr);
};

} // namespace XRW
