// SPDX-License-Identifier: Apache-2.0
// Out-of-line destructors and defaults of the runtime's small interface classes.
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWAgentConnectionInfo.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWFunctional.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"
#include "xrw/runtime/XRWSslPipePrototype.h"

namespace XRW {

// A subclass that overrides nothing here ignores outcomes and progress, reports an empty peer
// address and counts as connected.
XRWRefCounter::~XRWRefCounter() = default;

XRWFunctional::~XRWFunctional() = default;

void XRWRequestHandlerPrototype::onComplete(const XRWRequestErrorData&) {}
void XRWRequestHandlerPrototype::onProgress(std::uint64_t, std::uint64_t) {}
XRWRequestHandlerPrototype::~XRWRequestHandlerPrototype() = default;
XRWRequestSyncHandlerPrototype::~XRWRequestSyncHandlerPrototype() = default;

std::string XRWConnectionPrototype::getPeerAddress() const {
    return std::string();
}
// The default looks at no state, so a connection type that can lose its peer has to override it to
// report the loss.
bool XRWConnectionPrototype::isConnected() const {
    return true;
}
XRWConnectionPrototype::~XRWConnectionPrototype() = default;

XRWAccessProviderPrototype::~XRWAccessProviderPrototype() = default;

XRWConnectionInfo::~XRWConnectionInfo() = default;
// Built during static initialization, so static initializers in other source files can't rely on
// it being ready.
const std::string XRWAgentConnectionInfo::protocolAgent = "agent";

XRWMessage::~XRWMessage() = default;

// The name is fixed text and does not depend on whether the pipe is connected.
std::string XRWSslPipePrototype::getClassName() {
    return "XRWSslPipe";
}

} // namespace XRW
