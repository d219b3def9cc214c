// SPDX-License-Identifier: Apache-2.0
// The in-process connector: joins two in-process endpoints with a new local pipe channel.
#pragma once

#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnector.h"
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

// Made by an in-process endpoint of itself and held through boost::shared_ptr<XRWHaulConnector>;
// it keeps that endpoint alive (one counted reference) and has no other state. Copies refer
// to the same endpoint.
//
// connect(other) makes a new XRWChannelLocalPrototype with its own socket pair on every
// call and returns it, or an empty handle when the pair cannot be made (the channel's
// level-1 line is the only trace; its two unattached ends are destroyed at once and log
// their "Closed handle" lines). Neither `other` nor the endpoint is read, so `other` may
// be empty. The channel refers to neither connector nor endpoint. No lock is taken;
// separate calls share nothing.
class XRW_API XRWHaulConnectorLocal : public XRWHaulConnector {
public:
    explicit XRWHaulConnectorLocal(boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint);
    XRWHaulConnectorLocal(const XRWHaulConnectorLocal& other);
    XRWHaulConnectorLocal& operator=(const XRWHaulConnectorLocal& other);
    ~XRWHaulConnectorLocal() override;

    boost::intrusive_ptr<XRWChannelPrototype>
    connect(boost::shared_ptr<XRWHaulConnector> other) override;
};

} // namespace XRW
