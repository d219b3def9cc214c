// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamRunLink.h"

#include <utility>

namespace XRW {

XRWStreamRunLink::XRWStreamRunLink() = default;

XRWStreamRunLink::~XRWStreamRunLink() = default;

void XRWStreamRunLink::attachRun(boost::intrusive_ptr<XRWCancellation> run) {
    m_run = std::move(run);
}

const boost::intrusive_ptr<XRWCancellation>& XRWStreamRunLink::runCancellation() const {
    if (!m_run) {
        m_run.reset(new XRWCancellation());
    }
    return m_run;
}

} // namespace XRW
