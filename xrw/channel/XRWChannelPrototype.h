// SPDX-License-Identifier: Apache-2.0
// A data channel as a pair of ends: one for the source side, one for the sink side.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Complete when its connector hands it out; getSrc and getDst may be called any number of
// times and return counted references that stay valid whatever becomes of the channel.
// Reference counted, held through intrusive_ptr.
class XRW_API XRWChannelPrototype : public virtual XRWRefCounter {
public:
    XRWChannelPrototype();

    virtual boost::intrusive_ptr<XRWChannelEndPrototype> getSrc() = 0;
    virtual boost::intrusive_ptr<XRWChannelEndPrototype> getDst() = 0;

protected:
    ~XRWChannelPrototype() override;
};

} // namespace XRW
