// SPDX-License-Identifier: Apache-2.0
// The endpoint base: the fixed operations of one side of a haul, and its two records.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/request/XRWRequestModificator.h"
#include "xrw/request/XRWRequestModificatorImpl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequest.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

class XRWHaulConnector;
class XRWHaulSerializerBasePrototype;

// The request modifiers of every endpoint, instantiated once in this library
// (XRWHaulSerializerBaseModificatorInstances.cpp).
extern template class XRW_API XRWRequestModificator<XRWHaulSerializerBasePrototype>;
extern template class XRW_API XRWRequestModificatorImpl<XRWHaulSerializerBasePrototype>;
extern template class XRW_API XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>;

// A haul run calls, on each endpoint: create(), createConnectorFromSelf(), init(other
// side's connection info, own parameters), and at the end finish(). Endpoints are
// reference counted (count 0 after construction), held through intrusive_ptr and destroyed
// by their last release; they cannot be copied. No lock: the two records are plain
// members, not protected against concurrent init/setParams and reads.
class XRW_API XRWHaulSerializerBasePrototype
    : public virtual XRWRequestModificator<XRWHaulSerializerBasePrototype>,
      public virtual XRWRequest,
      public virtual XRWRefCounter {
public:
    XRWHaulSerializerBasePrototype();

    // The endpoint's first operation in a run; 0 for success, otherwise the reason is in
    // the agent's error text.
    virtual int create() = 0;
    // Stores `connectionInfo`, then `params`; returns 0.
    virtual int init(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
                     boost::shared_ptr<XRWHaulSerializerBaseParams> params);
    // A connector through which this endpoint can be joined to its peer.
    virtual boost::shared_ptr<XRWHaulConnector> createConnectorFromSelf() = 0;
    // Ends the endpoint's part of the haul; returns 0.
    virtual int finish();
    // Another reference to the stored parameter record (not a copy).
    virtual boost::shared_ptr<XRWHaulSerializerBaseParams> getParams();
    virtual void setParams(boost::shared_ptr<XRWHaulSerializerBaseParams> params);

    // Another reference to the connection info given to init().
    boost::shared_ptr<XRWConnectionInfo> getConnectionInfo() const;

protected:
    ~XRWHaulSerializerBasePrototype() override;

    XRWHaulSerializerBasePrototype* getThis() override;

private:
    boost::shared_ptr<XRWConnectionInfo> m_connectionInfo;
    boost::shared_ptr<XRWHaulSerializerBaseParams> m_params;
};

} // namespace XRW
