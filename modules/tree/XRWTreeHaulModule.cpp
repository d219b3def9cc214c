// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and registrations: the tar control and endpoints in the Backup,
// Restore and SelectiveRestore registries, with their parameter schemas, for as long as the
// module is loaded.
#include "modules/tree/XRWTreeArchiveFileSink.h"
#include "modules/tree/XRWTreeArchiveFileSource.h"
#include "modules/tree/XRWTreeDirectorySink.h"
#include "modules/tree/XRWTreeDirectorySource.h"
#include "modules/tree/XRWTreeHaulControl.h"
#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/runtime/XRWLogger.h"

XRW_MODULE("tar", "1.0.0", "Apache-2.0",
           "Backup, Restore and SelectiveRestore of directory trees as tar archives");

namespace XRW {

namespace {

using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

boost::intrusive_ptr<XRWHaulDeserializerPrototype> directorySink(bool selective,
                                                                 Provider provider) {
    return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
        new XRWTreeDirectorySink(selective, provider));
}

// Built by the module's static initialisation; its destructor, run while the module is
// unloaded, takes out exactly what it registered.
struct Registrations {
    XRWModuleRegistration module;

    Registrations() {
        const std::string name = XRWTreeHaulControl::m_name;
        for (const XRWHaulKind kind :
             {XRWHaulKind::Backup, XRWHaulKind::Restore, XRWHaulKind::SelectiveRestore}) {
            module.addControl(kind, name, "tar archives of directory trees (pax, zstd)",
                              XRWHaulCapabilities::stream(), [kind](Provider provider) {
                                  return boost::shared_ptr<XRWHaulControl>(
                                      new XRWTreeHaulControl(kind, provider));
                              });
        }
        module.addSerializer(XRWHaulKind::Backup, name, "reads a directory tree",
                             XRWTreeHaulSchemas::directorySource(), [](Provider provider) {
                                 return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                     new XRWTreeDirectorySource(provider));
                             });
        module.addDeserializer(XRWHaulKind::Backup, name, "writes the archive file atomically",
                               XRWTreeHaulSchemas::archiveSink(), [](Provider provider) {
                                   return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                                       new XRWTreeArchiveFileSink(provider));
                               });
        for (const XRWHaulKind kind : {XRWHaulKind::Restore, XRWHaulKind::SelectiveRestore}) {
            module.addSerializer(kind, name, "reads a tar archive file",
                                 XRWTreeHaulSchemas::archiveSource(), [](Provider provider) {
                                     return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                         new XRWTreeArchiveFileSource(provider));
                                 });
        }
        module.addDeserializer(XRWHaulKind::Restore, name,
                               "restores the whole archive into a new directory",
                               XRWTreeHaulSchemas::directorySink(false),
                               [](Provider provider) { return directorySink(false, provider); });
        module.addDeserializer(XRWHaulKind::SelectiveRestore, name,
                               "restores the selected entries into a new directory",
                               XRWTreeHaulSchemas::directorySink(true),
                               [](Provider provider) { return directorySink(true, provider); });
        if (!module.accepted()) {
            Log.put(2, "[XRWTreeHaul] not registered: %s", module.refusal().c_str());
        }
    }
};

const Registrations registrations;

} // namespace

} // namespace XRW
