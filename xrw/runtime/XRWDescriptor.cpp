// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWDescriptor.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace XRW {

void XRWDescriptor::reset(int descriptor) noexcept {
    int old = m_descriptor;
    m_descriptor = descriptor < 0 ? -1 : descriptor;
    // Resetting to the number already held closes nothing: reset(5) on an owner of 5 leaves 5 open
    // and still owned.
    if (old >= 0 && old != m_descriptor) {
#if defined(_WIN32)
        ::_close(old);
#else
        ::close(old);
#endif
    }
}

} // namespace XRW
