// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamSource.h"

namespace XRW {

XRWStreamSource::~XRWStreamSource() = default;

int XRWStreamSource::open(XRWStreamContext&) {
    return 0;
}

// A source that cannot tell its size beforehand need not override this.
std::uint64_t XRWStreamSource::expectedSize() const {
    return 0;
}

} // namespace XRW
