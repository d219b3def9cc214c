// SPDX-License-Identifier: Apache-2.0
// The base of an in-process sink endpoint of a streaming haul.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulEndpointLocal.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWStreamSink.h"

namespace XRW {

// The sink role, the hook frame of XRWHaulEndpointLocal and the XRWStreamSink interface in
// one base, for a module that writes its endpoints itself (a stream haul registered with
// XRWStreamModuleRegistration::addStreamHaul needs none: the kit's adapters derive from it).
// It implements receive(), and usually complete() and the hooks (onInit to take its record,
// open() to prepare a temporary where a wait can be cancelled, onFinish to discard what was
// not completed). Lifecycle in one run:
//
//   step      caller and thread          may acquire              must release
//   onCreate  the haul run, caller       nothing run-specific     -
//   onInit    the haul run, caller       what cannot wait         onFinish and destructor
//   open      the control, caller        its output (temporary)   onFinish and destructor
//   receive   the control, caller        buffers                  before receive returns
//   complete  the control, caller        -                        (puts the output in place)
//   onFinish  the haul run, caller       -                        what was not completed
//
// finish (so onFinish) is skipped when an exception left the run: the destructor must
// release too. Reference counted, held through intrusive_ptr.
class XRW_KIT_API XRWStreamDeserializerLocal : public XRWHaulDeserializerPrototype,
                                               public XRWHaulEndpointLocal,
                                               public XRWStreamSink {
public:
    explicit XRWStreamDeserializerLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                            boost::intrusive_ptr<XRWAccessProviderPrototype>());

protected:
    ~XRWStreamDeserializerLocal() override;
};

} // namespace XRW
