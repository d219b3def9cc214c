// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamRead.h"

namespace XRW {

int XRWStreamRead::exactly(XRWChannelEndPrototype& in, void* data, std::size_t size,
                           std::size_t* got) {
    char* next = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        unsigned long transferred = 0;
        if (in.blockedRead(next + done, static_cast<unsigned long>(size - done), &transferred) !=
            0) {
            return -1;
        }
        if (transferred == 0) {
            if (got != nullptr) {
                *got = done;
            }
            return 1;
        }
        done += transferred;
    }
    if (got != nullptr) {
        *got = done;
    }
    return 0;
}

} // namespace XRW
