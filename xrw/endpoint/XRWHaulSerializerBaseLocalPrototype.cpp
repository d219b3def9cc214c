// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"

#include "xrw/channel/XRWHaulConnectorLocal.h"
#include "xrw/runtime/XRWRequestErrorData.h"

namespace XRW {

// Wraps the endpoint base's steps in commands of the endpoint's own request, passing the step's
// code to endCommand and that call's result to the caller; create has no step, so its command
// opens and closes with code 0.
XRWHaulSerializerBaseLocalPrototype::XRWHaulSerializerBaseLocalPrototype(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulSerializerBasePrototype>()
    , XRWHaulSerializerBasePrototype()
    , XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>(provider) {}

XRWHaulSerializerBaseLocalPrototype::~XRWHaulSerializerBaseLocalPrototype() = default;

int XRWHaulSerializerBaseLocalPrototype::create() {
    beginCommand();
    return endCommand(XRWRequestErrorData(0, ""));
}

int XRWHaulSerializerBaseLocalPrototype::init(
    boost::shared_ptr<XRWConnectionInfo> connectionInfo,
    boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    beginCommand();
    // The qualified name selects the base version; an unqualified call would dispatch back to an
    // override and recurse.
    int code = XRWHaulSerializerBasePrototype::init(connectionInfo, params);
    return endCommand(XRWRequestErrorData(code, ""));
}

boost::shared_ptr<XRWHaulConnector> XRWHaulSerializerBaseLocalPrototype::createConnectorFromSelf() {
    // The count lives in the object, so a handle made from this shares it with existing handles.
    // If no other handle holds the endpoint yet, the connector becomes its only owner and destroys
    // it on release.
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> self(this);
    return boost::shared_ptr<XRWHaulConnector>(new XRWHaulConnectorLocal(self));
}

int XRWHaulSerializerBaseLocalPrototype::finish() {
    beginCommand();
    int code = XRWHaulSerializerBasePrototype::finish();
    return endCommand(XRWRequestErrorData(code, ""));
}

} // namespace XRW
