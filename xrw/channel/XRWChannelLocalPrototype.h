// SPDX-License-Identifier: Apache-2.0
// The in-process channel: two local channel ends joined by one socket pair.
#pragma once

#include "xrw/channel/XRWChannelEndLocalPrototype.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

class XRWHaulConnectorLocal;

// Made by XRWHaulConnectorLocal, which calls create() once and hands the channel out only
// when it returned 0. The constructor makes two unattached ends: m_ends[0], the source
// side's (getSrc), and m_ends[1], the sink side's (getDst); create() joins them. Bytes and
// messages written into one end are read from the other.
//
// getSrc and getDst return a new counted reference to the same end on every call; an end
// lives on after the channel while someone holds it. Destroying the channel releases
// m_ends[1] before m_ends[0], so with both ends unshared the sink end's "Closed handle"
// line comes first. Reference counted, held through intrusive_ptr; no lock is taken.
class XRW_API XRWChannelLocalPrototype : public XRWChannelPrototype {
public:
    XRWChannelLocalPrototype();

    boost::intrusive_ptr<XRWChannelEndPrototype> getSrc() override;
    boost::intrusive_ptr<XRWChannelEndPrototype> getDst() override;

protected:
    ~XRWChannelLocalPrototype() override;

    // createChannel(m_ends[0], m_ends[1]): 0, or 422 when the socket pair cannot be made.
    int create();

private:
    friend class XRWHaulConnectorLocal;

    boost::intrusive_ptr<XRWChannelEndLocalPrototype> m_ends[2];
};

} // namespace XRW
