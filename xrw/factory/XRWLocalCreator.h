// SPDX-License-Identifier: Apache-2.0
// The interface of a creator that makes one product type in-process.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

// A module implements this interface (or registers a callable, see
// XRWLocalCreatorFunction) and stores it under a name in an XRWFunctionalMultiplexer<T>.
// The first virtual operation is the destructor, which the registry never calls itself:
// the registry holds the creator by shared_ptr, and the last reference, wherever it is
// dropped, destroys the creator. The registry calls createLocal, and nothing else.
//
// The creator's code must stay loaded for as long as any registry or copy of one holds it;
// a module that can be unloaded registers through XRWScopedRegistration. createLocal may
// be called from several threads at once (lookups may overlap), so an implementation that
// keeps state guards it itself.
template <class T> class XRWLocalCreator {
public:
    virtual ~XRWLocalCreator() {}

    // A new product made in this process, or an empty T when none could be made. The
    // provider is the caller's and may be empty; the creator holds its own reference for
    // the call. Exceptions pass through the lookup to its caller.
    virtual T createLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider) = 0;
};

extern template class XRW_API XRWLocalCreator<boost::shared_ptr<XRWHaulControl>>;
extern template class XRW_API XRWLocalCreator<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
extern template class XRW_API XRWLocalCreator<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;

} // namespace XRW
