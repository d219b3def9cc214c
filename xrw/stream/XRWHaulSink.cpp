// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWHaulSink.h"

namespace XRW {

XRWHaulSink::~XRWHaulSink() = default;

XRWStatus XRWHaulSink::open(const XRWParameters&, XRWStreamContext&) {
    return XRWStatus();
}

XRWStatus XRWHaulSink::complete(XRWStreamContext&) {
    return XRWStatus();
}

void XRWHaulSink::results(XRWHaulResults&) const {}

void XRWHaulSink::close() {}

} // namespace XRW
