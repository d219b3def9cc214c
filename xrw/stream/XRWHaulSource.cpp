// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWHaulSource.h"

namespace XRW {

XRWHaulSource::~XRWHaulSource() = default;

XRWStatus XRWHaulSource::open(const XRWParameters&, XRWStreamContext&) {
    return XRWStatus();
}

std::uint64_t XRWHaulSource::expectedSize() const {
    return 0;
}

void XRWHaulSource::results(XRWHaulResults&) const {}

void XRWHaulSource::close() {}

} // namespace XRW
