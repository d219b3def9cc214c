// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamSink.h"

namespace XRW {

XRWStreamSink::~XRWStreamSink() = default;

int XRWStreamSink::open(XRWStreamContext&) {
    return 0;
}

int XRWStreamSink::complete(XRWStreamContext&) {
    return 0;
}

} // namespace XRW
