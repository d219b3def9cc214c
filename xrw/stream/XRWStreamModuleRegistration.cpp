// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWNamedHaulControl.h"
#include "xrw/stream/internal/XRWStreamSinkEndpoint.h"
#include "xrw/stream/internal/XRWStreamSourceEndpoint.h"

#include <utility>

namespace XRW {

namespace {

using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

// The endpoint around what `make` made, or an empty handle with the reason when it made none.
template <class Handle, class Adapter, class Make>
Handle adapted(const Make& make, const XRWParameterSchema& schema, Provider provider,
               const char* what) {
    auto domain = make();
    if (!domain) {
        setErrorMessage("the module made no %s", what);
        return Handle();
    }
    return Handle(new Adapter(std::move(domain), schema, std::move(provider)));
}

} // namespace

XRWStreamModuleRegistration::XRWStreamModuleRegistration(const XRWModuleDescriptor& module,
                                                         XRWHaulControlFactory& factory,
                                                         const Declare& declare)
    : XRWModuleRegistration(module, factory) {
    if (declare) {
        declare(*this);
    }
}

bool XRWStreamModuleRegistration::addStreamHaul(XRWHaulKind kind, const std::string& name,
                                                const std::string& description,
                                                XRWParameterSchema sourceSchema,
                                                XRWParameterSchema sinkSchema,
                                                MakeSource makeSource, MakeSink makeSink,
                                                XRWHaulCapabilities capabilities) {
    XRWHaulControlFactory* const registry = &factory();
    const bool control =
        addControl(kind, name, description, std::move(capabilities),
                   [registry, kind, name](Provider provider) {
                       return boost::shared_ptr<XRWHaulControl>(
                           new XRWNamedHaulControl(*registry, kind, name, std::move(provider)));
                   });
    const bool source =
        addSerializer(kind, name, description, sourceSchema,
                      [make = std::move(makeSource), sourceSchema](Provider provider) {
                          return adapted<boost::intrusive_ptr<XRWHaulSerializerPrototype>,
                                         XRWStreamSourceEndpoint>(make, sourceSchema,
                                                                  std::move(provider), "source");
                      });
    const bool sink = addDeserializer(
        kind, name, description, sinkSchema,
        [make = std::move(makeSink), sinkSchema](Provider provider) {
            return adapted<boost::intrusive_ptr<XRWHaulDeserializerPrototype>,
                           XRWStreamSinkEndpoint>(make, sinkSchema, std::move(provider), "sink");
        });
    return control && source && sink;
}

} // namespace XRW
