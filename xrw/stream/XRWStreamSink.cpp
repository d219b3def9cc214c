// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamSink.h"

namespace XRW {

XRWStreamSink::~XRWStreamSink() = default;

int XRWStreamSink::complete(XRWStreamContext&) {
    return 0;
}

} // namespace XRW
