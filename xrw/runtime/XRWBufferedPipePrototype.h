// SPDX-License-Identifier: Apache-2.0
// A pipe that exchanges whole messages as well as bytes.
#pragma once

#include "xrw/runtime/XRWPipePrototype.h"

namespace XRW {

class XRW_RUNTIME_API XRWBufferedPipePrototype : public XRWPipePrototype {
public:
    XRWBufferedPipePrototype() = default;

    // true selects message framing (a length prefix before each message); message
    // transfers on a pipe without it fail. A new pipe has it off.
    void setMessageType(bool framed) { m_framed = framed; }
    bool getMessageType() const { return m_framed; }

protected:
    ~XRWBufferedPipePrototype() override;

private:
    bool m_framed = false;
};

} // namespace XRW
