// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulEndpointLocal.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRequestErrorData.h"

namespace XRW {

namespace {

// Runs each hook between beginCommand and endCommand and turns its int result into the error data
// that closes the command. The error text is fetched only for a non-zero code, so text left by an
// earlier failure is not attached to a success.
XRWRequestErrorData outcome(int code) {
    return XRWRequestErrorData(code, code == 0 ? "" : getErrorMessage());
}

} // namespace

XRWHaulEndpointLocal::XRWHaulEndpointLocal(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulSerializerBasePrototype>()
    , XRWHaulSerializerBasePrototype()
    , XRWHaulSerializerBaseLocalPrototype(provider) {}

XRWHaulEndpointLocal::~XRWHaulEndpointLocal() = default;

int XRWHaulEndpointLocal::create() {
    beginCommand();
    int code = onCreate();
    return endCommand(outcome(code));
}

int XRWHaulEndpointLocal::init(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
                               boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    beginCommand();
    // Calls the endpoint base directly, since the in-process base's init would open a second
    // command inside this one.
    int code = XRWHaulSerializerBasePrototype::init(connectionInfo, params);
    if (code == 0) {
        code = onInit(connectionInfo, params);
    }
    return endCommand(outcome(code));
}

int XRWHaulEndpointLocal::finish() {
    beginCommand();
    int code = onFinish();
    // Runs even when onFinish failed. The hook's code takes precedence: if onFinish gives 5 and
    // this gives 0, the command closes with 5.
    int baseCode = XRWHaulSerializerBasePrototype::finish();
    return endCommand(outcome(code != 0 ? code : baseCode));
}

int XRWHaulEndpointLocal::onCreate() {
    return 0;
}

int XRWHaulEndpointLocal::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                 boost::shared_ptr<XRWHaulSerializerBaseParams>) {
    return 0;
}

int XRWHaulEndpointLocal::onFinish() {
    return 0;
}

} // namespace XRW
