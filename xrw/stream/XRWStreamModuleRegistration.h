// SPDX-License-Identifier: Apache-2.0
// A module's registrations when its hauls are stream hauls: one call per haul registers its
// control and both endpoints.
#pragma once

#include "xrw/module/XRWHaulCapabilities.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulSink.h"
#include "xrw/stream/XRWHaulSource.h"

#include <functional>
#include <memory>
#include <string>

namespace XRW {

// A whole module, beside its XRW_MODULE declaration:
//
//   XRW_MODULE("rows", "1.0.0", "Apache-2.0", "Copies table rows as JSON lines");
//   namespace {
//   const XRW::XRWStreamModuleRegistration registrations([](auto& module) {
//       module.addStreamHaul(XRW::XRWHaulKind::File, "rows", "copies table rows",
//                            RowSource::schema(), RowSink::schema(),
//                            [] { return std::make_unique<RowSource>(); },
//                            [] { return std::make_unique<RowSink>(); },
//                            XRW::XRWHaulCapabilities::stream().counting("rows"));
//   });
//   }
//
// addStreamHaul registers under `name` in the kind's three registries: an
// XRWNamedHaulControl, and endpoints that carry a new source and sink from the makers through
// the library's endpoint classes (the parameters are checked against the schemas at init(),
// open() runs with the run's cancellation and deadline armed, close() on every path; see
// XRWHaulSource and XRWHaulSink). The catalog lists all three with the description and
// schemas, and the control's entry with `capabilities`. True when all three were stored;
// otherwise the reports (see XRWModuleRegistration) say which was not, and the stored ones
// stay until this registration is destroyed. A maker that returns null makes the endpoint's
// creator return an empty handle with "the module made no source" (or sink).
//
// Rules of XRWModuleRegistration hold: made during the module's static initialisation, one
// thread, undone when the module is unloaded.
class XRW_KIT_API XRWStreamModuleRegistration : public XRWModuleRegistration {
public:
    using MakeSource = std::function<std::unique_ptr<XRWHaulSource>()>;
    using MakeSink = std::function<std::unique_ptr<XRWHaulSink>()>;
    using Declare = std::function<void(XRWStreamModuleRegistration&)>;

#if !defined(XRW_BUILDING_HAULKIT)
    // For this module (its XRW_MODULE descriptor, the kit), running `declare` on it at once.
    XRW_MODULE_LOCAL explicit XRWStreamModuleRegistration(const Declare& declare = Declare())
        : XRWModuleRegistration() {
        if (declare) {
            declare(*this);
        }
    }
#endif
    // For the module `module` describes, registering into `factory` (which must outlive
    // this object).
    XRWStreamModuleRegistration(const XRWModuleDescriptor& module, XRWHaulControlFactory& factory,
                                const Declare& declare = Declare());

    bool addStreamHaul(XRWHaulKind kind, const std::string& name, const std::string& description,
                       XRWParameterSchema sourceSchema, XRWParameterSchema sinkSchema,
                       MakeSource makeSource, MakeSink makeSink,
                       XRWHaulCapabilities capabilities = XRWHaulCapabilities::stream());
};

} // namespace XRW
