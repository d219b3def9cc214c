// SPDX-License-Identifier: Apache-2.0
// The abstract haul control: runs one transfer from a source endpoint to a sink endpoint.
#pragma once

#include "xrw/channel/XRWHaulConnector.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWFunctional.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace XRW {

class XRWHaulControl;

// The request modifiers of every control, instantiated once in this library
// (XRWHaulControlModificatorInstances.cpp).
extern template class XRW_API XRWRequestModificator<XRWHaulControl>;
extern template class XRW_API XRWRequestModificatorImpl<XRWHaulControl>;
extern template class XRW_API XRWRequestModificatorLocal<XRWHaulControl>;

// A concrete control implements createSerializer, createDeserializer, process and getThis.
// start() runs one haul as one command of the control's local request: it makes both
// endpoints, creates them, takes a connector from each, initialises each with the other
// side's connection info and its own parameters, calls process(), finalises every endpoint
// it made and ends the command with the outcome. Between runs the control holds no
// endpoint. Held through shared_ptr; used by one thread at a time; a run occupies the
// calling thread. Exceptions from the operations it calls pass through start() unchanged;
// the run then ends no command, so the control's request keeps that command open and a later
// start() on the same object runs nested in it (its outcome is returned, never handed to an
// asynchronous handler). After an exception, run a fresh control or a copy (a copy starts
// with no open command).
class XRW_API XRWHaulControl : public XRWRequestModificatorLocal<XRWHaulControl>,
                               public XRWFunctional {
public:
    explicit XRWHaulControl(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                boost::intrusive_ptr<XRWAccessProviderPrototype>());
    XRWHaulControl(const XRWHaulControl& other);
    XRWHaulControl& operator=(const XRWHaulControl& other);
    ~XRWHaulControl() override;

    // Runs the haul; returns what endCommand returns for the run's outcome record.
    int start(boost::shared_ptr<XRWConnectionInfo> srcConnectionInfo,
              boost::shared_ptr<XRWHaulSerializerBaseParams> srcParams,
              boost::shared_ptr<XRWConnectionInfo> dstConnectionInfo,
              boost::shared_ptr<XRWHaulSerializerBaseParams> dstParams);

protected:
    // The transfer: called once per run after both endpoints were created and initialised
    // and both connectors made. 0 for success; otherwise the reason is in the error text.
    virtual int process() = 0;
    // The source and the sink endpoint, or an empty handle with the reason in the error text.
    virtual boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() = 0;
    virtual boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() = 0;

    // Resolves a connection info that names its peer by EID (agent protocol) into the
    // mapped connection info from the local configuration, overwriting the shared record.
    // Returns 0 when resolved, 1 when there is nothing to resolve, -6 for an invalid EID
    // text, -16 when no mapping exists, 402 when "local" cannot be turned into the agent's
    // own address; the record is changed only when the result is 0.
    static int checkConnectionParams(boost::shared_ptr<XRWConnectionInfo> info, XRWEID& eid);

    // The configured transfer protocol, or the TLS pipe's class name; read once per object.
    std::string getTransferProtocol();

    boost::shared_ptr<XRWConnectionInfo> m_srcConnectionInfo;
    boost::shared_ptr<XRWConnectionInfo> m_dstConnectionInfo;
    boost::intrusive_ptr<XRWHaulSerializerPrototype> m_serializer;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> m_deserializer;
    boost::shared_ptr<XRWHaulConnector> m_serializerConnector;
    boost::shared_ptr<XRWHaulConnector> m_deserializerConnector;
    std::string m_transferProtocol;
};

} // namespace XRW
