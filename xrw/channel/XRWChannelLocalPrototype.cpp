// SPDX-License-Identifier: Apache-2.0
#include "xrw/channel/XRWChannelLocalPrototype.h"

namespace XRW {

// Creates both ends up front, so getSrc and getDst return non-empty handles even before create()
// joins the ends.
XRWChannelLocalPrototype::XRWChannelLocalPrototype() {
    m_ends[0].reset(new XRWChannelEndLocalPrototype());
    m_ends[1].reset(new XRWChannelEndLocalPrototype());
}

XRWChannelLocalPrototype::~XRWChannelLocalPrototype() {
    // Array elements are destroyed last to first anyway; the resets spell that order out.
    m_ends[1].reset();
    m_ends[0].reset();
}

boost::intrusive_ptr<XRWChannelEndPrototype> XRWChannelLocalPrototype::getSrc() {
    return m_ends[0];
}

boost::intrusive_ptr<XRWChannelEndPrototype> XRWChannelLocalPrototype::getDst() {
    return m_ends[1];
}

int XRWChannelLocalPrototype::create() {
    return XRWChannelEndLocalPrototype::createChannel(m_ends[0], m_ends[1]);
}

} // namespace XRW
