// SPDX-License-Identifier: Apache-2.0
// The interface of a creator that makes one product type for a remote agent.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace XRW {

// A module implements this interface (or registers callables, see
// XRWAgentCreatorFunction) and stores it under a name in an XRWFunctionalMultiplexer<T>.
// The first virtual operation is the destructor, which the registry never calls itself:
// the last shared reference destroys the creator. The registry calls createAgent, or
// createAgentWith for a name that also has an agent parameter entry, and nothing else.
//
// Lifetime and threads as for XRWLocalCreator: the code must stay loaded while any
// registry holds the creator, and both operations may be called from several threads at
// once.
template <class T> class XRWAgentCreator {
public:
    virtual ~XRWAgentCreator() {}

    // A new product for the agent that serves `eid`, or an empty T when none could be
    // made. The provider may be empty; the creator holds its own reference for the call.
    virtual T createAgent(const XRWEID& eid,
                          boost::intrusive_ptr<XRWAccessProviderPrototype> provider) = 0;

    // The extended form, for names registered with an agent parameter. `parameter` is a
    // string the lookup makes empty for this call and discards afterwards: the creator may
    // write into it, and it never carries the value stored under the name.
    virtual T createAgentWith(const XRWEID& eid,
                              boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
                              std::string& parameter) = 0;
};

extern template class XRW_API XRWAgentCreator<boost::shared_ptr<XRWHaulControl>>;
extern template class XRW_API XRWAgentCreator<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
extern template class XRW_API XRWAgentCreator<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;

} // namespace XRW
