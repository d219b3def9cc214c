// SPDX-License-Identifier: Apache-2.0
// The base of in-process endpoints: create, init and finish as commands of the endpoint's
// own local request, and a local connector.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

// A concrete in-process endpoint derives from its role class (XRWHaulSerializerPrototype
// or XRWHaulDeserializerPrototype) and from this class; both share the one virtual
// endpoint base, so options set on the endpoint (sync in the haul run) land in this
// endpoint's local request.
//
// create(), init() and finish() each open one command with beginCommand(), run the endpoint
// base's step (init stores the two records; the others do nothing), close the command with
// endCommand(XRWRequestErrorData(0, "")) and return what endCommand returns: the code 0
// for a synchronous request, and 0 after the handler's onComplete for an asynchronous one.
// No command stays open between calls. createConnectorFromSelf() opens no command and
// returns a new XRWHaulConnectorLocal holding a reference to this endpoint, so the endpoint
// lives at least as long as any of its connectors.
//
// Reference counted (count 0 after construction), held through intrusive_ptr; used by one
// thread at a time.
class XRW_API XRWHaulSerializerBaseLocalPrototype
    : public XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>,
      public virtual XRWHaulSerializerBasePrototype {
public:
    // The request keeps its own reference to `provider`, which may be empty.
    explicit XRWHaulSerializerBaseLocalPrototype(
        boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
            boost::intrusive_ptr<XRWAccessProviderPrototype>());

    int create() override;
    int init(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
             boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    boost::shared_ptr<XRWHaulConnector> createConnectorFromSelf() override;
    int finish() override;

protected:
    ~XRWHaulSerializerBaseLocalPrototype() override;
};

} // namespace XRW
