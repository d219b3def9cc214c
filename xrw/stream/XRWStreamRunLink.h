// SPDX-License-Identifier: Apache-2.0
// What an in-process stream endpoint knows of the run that made it: the run's cancellation.
#pragma once

#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWExport.h"

#include <boost/intrusive_ptr.hpp>

namespace XRW {

// A base of XRWStreamSerializerLocal and XRWStreamDeserializerLocal. The kit's named control
// attaches its run's token when it makes the endpoint, before create(), so onCreate and
// onInit can wait on runCancellation()->wakeDescriptor() and end for cancel() and the
// request's deadline. An endpoint made by another control gets a token of its own that is
// never cancelled. Set and read on the thread that runs the haul.
class XRW_KIT_API XRWStreamRunLink {
public:
    void attachRun(boost::intrusive_ptr<XRWCancellation> run);
    // Never null.
    const boost::intrusive_ptr<XRWCancellation>& runCancellation() const;

protected:
    XRWStreamRunLink();
    ~XRWStreamRunLink();

private:
    mutable boost::intrusive_ptr<XRWCancellation> m_run;
};

} // namespace XRW
