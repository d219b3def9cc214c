// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and registrations: the file-haul control and endpoints in the
// kit's File registries under "local", with their parameter schemas, for as long as the
// module is loaded (linked into a program or opened by a module loader).
#include "modules/file/XRWFileDeserializerLocal.h"
#include "modules/file/XRWFileHaulControl.h"
#include "modules/file/XRWFileHaulParams.h"
#include "modules/file/XRWFileSerializerLocal.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/runtime/XRWLogger.h"

XRW_MODULE("file", "1.0.0", "Apache-2.0",
           "Copies one file, or a standard stream, atomically and with its holes");

namespace XRW {

namespace {

using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

// Built by the module's static initialisation, after the haul library's kit; its
// destructor, run while the module is unloaded, takes out exactly the entries it stored.
struct Registrations {
    XRWModuleRegistration module;

    Registrations() {
        const std::string name = XRWFileHaulControl::m_endpointName;
        module.addControl(XRWHaulKind::File, name, "copies one file atomically",
                          XRWHaulCapabilities::stream().withVerification(), [](Provider provider) {
                              return boost::shared_ptr<XRWHaulControl>(
                                  new XRWFileHaulControl(provider));
                          });
        module.addSerializer(XRWHaulKind::File, name, "reads a file or standard input",
                             XRWFileHaulParams::sourceSchema(), [](Provider provider) {
                                 return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                     new XRWFileSerializerLocal(provider));
                             });
        module.addDeserializer(XRWHaulKind::File, name,
                               "writes a file atomically, or standard output",
                               XRWFileHaulParams::destinationSchema(), [](Provider provider) {
                                   return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                                       new XRWFileDeserializerLocal(provider));
                               });
        if (!module.accepted()) {
            Log.put(2, "[XRWFileHaulModule] not registered: %s", module.refusal().c_str());
        }
        for (const XRWRegistrationReport& report : module.reports()) {
            if (!report.refused && report.result != XRWRegistrationResult::Registered) {
                Log.put(2, "[XRWFileHaulModule] %s", report.message().c_str());
            }
        }
    }
};

const Registrations registrations;

} // namespace

} // namespace XRW
