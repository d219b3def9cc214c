// SPDX-License-Identifier: Apache-2.0
// Test helper: a channel end with nothing behind it, to derive stubs from.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"

namespace XRWTest {

// Transfers move nothing and fail (-1, *transferred 0), messages fail and leave the message
// alone, closing succeeds, and there are no handles (nullptr). A stub overrides only what
// its test needs. Made with new and held through intrusive_ptr, like every channel end.
class NullChannelEnd : public XRW::XRWChannelEndPrototype {
public:
    int blockedRead(void*, unsigned long, unsigned long* transferred) override {
        *transferred = 0;
        return -1;
    }
    int blockedWrite(void*, unsigned long, unsigned long* transferred) override {
        *transferred = 0;
        return -1;
    }
    int closeHandle() override { return 0; }
    int recvMessage(XRW::XRWMessage*&) override { return -1; }
    int sendMessage(XRW::XRWMessage*) override { return -1; }
    void* getReadHandle() override { return nullptr; }
    void* getWriteHandle() override { return nullptr; }

protected:
    ~NullChannelEnd() override = default;
};

} // namespace XRWTest
