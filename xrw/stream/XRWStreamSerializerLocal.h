// SPDX-License-Identifier: Apache-2.0
// The base of an in-process source endpoint of a streaming haul.
#pragma once

#include "xrw/endpoint/XRWHaulEndpointLocal.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWStreamSource.h"

namespace XRW {

// The source role, the hook frame of XRWHaulEndpointLocal and the XRWStreamSource interface
// in one base, for a module that writes its endpoints itself (a stream haul registered with
// XRWStreamModuleRegistration::addStreamHaul needs none: the kit's adapters derive from it).
// It implements send() and overrides the hooks it needs (onInit to take its record, open()
// to open its input where a wait can be cancelled, onFinish to close it). Lifecycle in one
// run:
//
//   step      caller and thread          may acquire            must release
//   onCreate  the haul run, caller       nothing run-specific   -
//   onInit    the haul run, caller       what cannot wait       onFinish and destructor
//   open      the control, caller        its input              onFinish and destructor
//   send      the control, data thread   buffers for the send   before send returns
//   onFinish  the haul run, caller       -                      what onInit and open acquired
//
//
// finish (so onFinish) is skipped when an exception left the run: the destructor must
// release too. Reference counted, held through intrusive_ptr.
class XRW_KIT_API XRWStreamSerializerLocal : public XRWHaulSerializerPrototype,
                                             public XRWHaulEndpointLocal,
                                             public XRWStreamSource {
public:
    explicit XRWStreamSerializerLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                          boost::intrusive_ptr<XRWAccessProviderPrototype>());

protected:
    ~XRWStreamSerializerLocal() override;
};

} // namespace XRW
