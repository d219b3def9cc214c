// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWHandle.h"

#include <unistd.h>

namespace XRW {

XRWHandle::XRWHandle(int descriptor) noexcept
    : m_descriptor(descriptor < 0 ? -1 : descriptor) {}

XRWHandle::~XRWHandle() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

} // namespace XRW
