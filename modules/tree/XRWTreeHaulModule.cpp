// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and its hauls: Backup, Restore and SelectiveRestore "tar", for as
// long as the module is loaded.
#include "modules/tree/XRWTreeArchiveFileSink.h"
#include "modules/tree/XRWTreeArchiveFileSource.h"
#include "modules/tree/XRWTreeDirectorySink.h"
#include "modules/tree/XRWTreeDirectorySource.h"
#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include <memory>

// Registers through the constructor of one namespace-scope object, which hands over a factory for
// each control and endpoint; nothing is built until a factory is called with its provider. Backup
// pairs the directory source with the archive file sink, and the two restore kinds pair the
// archive file source with the directory sink. Those two differ only in the flag given to that
// sink and its schema. Acceptance is checked once, after the last registration.
XRW_MODULE("tar", "1.0.0", "Apache-2.0",
           "Backup, Restore and SelectiveRestore of directory trees as tar archives");

namespace XRW {

namespace {

const char* const description = "tar archives of directory trees (pax, zstd)";

// Built by the module's static initialisation, after the haul library's kit; its
// destructor, run while the module is unloaded, takes out exactly the entries it stored.
const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    module.addStreamHaul(
        XRWHaulKind::Backup, "tar", description, XRWTreeHaulSchemas::directorySource(),
        XRWTreeHaulSchemas::archiveSink(),
        [] { return std::make_unique<XRWTreeDirectorySource>(); },
        [] { return std::make_unique<XRWTreeArchiveFileSink>(); }, XRWHaulCapabilities::stream());
    module.addStreamHaul(
        XRWHaulKind::Restore, "tar", description, XRWTreeHaulSchemas::archiveSource(),
        XRWTreeHaulSchemas::directorySink(false),
        [] { return std::make_unique<XRWTreeArchiveFileSource>(); },
        [] { return std::make_unique<XRWTreeDirectorySink>(false); },
        XRWHaulCapabilities::stream());
    module.addStreamHaul(
        XRWHaulKind::SelectiveRestore, "tar", description, XRWTreeHaulSchemas::archiveSource(),
        XRWTreeHaulSchemas::directorySink(true),
        [] { return std::make_unique<XRWTreeArchiveFileSource>(); },
        [] { return std::make_unique<XRWTreeDirectorySink>(true); }, XRWHaulCapabilities::stream());
    if (!module.accepted()) {
        Log.put(2, "[XRWTreeHaul] not registered: %s", module.refusal().c_str());
    }
    for (const XRWRegistrationReport& report : module.reports()) {
        if (!report.refused && report.result != XRWRegistrationResult::Registered) {
            Log.put(2, "[XRWTreeHaul] %s", report.message().c_str());
        }
    }
});

} // namespace

} // namespace XRW
