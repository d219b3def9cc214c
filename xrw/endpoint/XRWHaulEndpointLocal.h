// SPDX-License-Identifier: Apache-2.0
// The in-process endpoint base with hooks: the command frame of create, init and finish is
// written once here, and an endpoint overrides only the hooks it needs.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWExport.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

// A concrete endpoint derives from its role class (XRWHaulSerializerPrototype or
// XRWHaulDeserializerPrototype) and from this class, as from the in-process endpoint base.
//
// Each operation opens one command of the endpoint's local request, runs its step and
// closes the command with XRWRequestErrorData(code, text), where text is the calling
// thread's error text when code is non-zero and empty otherwise; it returns what
// endCommand returns (the code for a synchronous request):
//
//   operation  step                                                   hook
//   create()   onCreate()                                             acquire nothing yet
//   init()     store the connection info and the record, then onInit   open / acquire
//   finish()   onFinish(), then the endpoint base's finish             release
//
// A hook returns 0, or non-zero with the reason set with setErrorMessage. init() calls
// onInit only when storing the records succeeded. Exceptions pass through: the command then
// stays open, and the haul run skips finish(), so whatever a hook acquires must also be
// released by the endpoint's destructor.
//
// Reference counted (count 0 after construction), held through intrusive_ptr; the hooks
// run on the thread that runs the haul.
class XRW_API XRWHaulEndpointLocal : public XRWHaulSerializerBaseLocalPrototype {
public:
    explicit XRWHaulEndpointLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                      boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int create() override;
    int init(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
             boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int finish() override;

protected:
    ~XRWHaulEndpointLocal() override;

    // Each returns 0 by default.
    virtual int onCreate();
    // `params` is the record just stored (getParams() returns the same).
    virtual int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
                       boost::shared_ptr<XRWHaulSerializerBaseParams> params);
    virtual int onFinish();
};

} // namespace XRW
