// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and its one haul: File "local", for as long as the module is
// loaded (linked into a program or opened by a module loader).
#include "modules/file/XRWFileHaulSchemas.h"
#include "modules/file/XRWFileSink.h"
#include "modules/file/XRWFileSource.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include <memory>

XRW_MODULE("file", "1.0.0", "Apache-2.0",
           "Copies one file, or a standard stream, atomically and with its holes");

namespace XRW {

namespace {

// Built by the module's static initialisation, after the haul library's kit; its
// destructor, run while the module is unloaded, takes out exactly the entries it stored.
const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    module.addStreamHaul(
        XRWHaulKind::File, "local", "copies one file atomically",
        XRWFileHaulSchemas::sourceSchema(), XRWFileHaulSchemas::destinationSchema(),
        [] { return std::make_unique<XRWFileSource>(); },
        [] { return std::make_unique<XRWFileSink>(); },
        XRWHaulCapabilities::stream().withVerification());
    if (!module.accepted()) {
        Log.put(2, "[XRWFileHaulModule] not registered: %s", module.refusal().c_str());
    }
    for (const XRWRegistrationReport& report : module.reports()) {
        if (!report.refused && report.result != XRWRegistrationResult::Registered) {
            Log.put(2, "[XRWFileHaulModule] %s", report.message().c_str());
        }
    }
});

} // namespace

} // namespace XRW
