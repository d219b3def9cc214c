// SPDX-License-Identifier: Apache-2.0
// The module's registrations: the file-haul control and endpoints in the kit's File
// registries under "local", for as long as the module is loaded.
#include "modules/file/XRWFileDeserializerLocal.h"
#include "modules/file/XRWFileHaulControl.h"
#include "modules/file/XRWFileSerializerLocal.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/runtime/XRWLogger.h"

namespace XRW {

namespace {

void check(XRWRegistrationResult result, const char* registry) {
    if (result != XRWRegistrationResult::Registered) {
        Log.put(2, "[XRWFileHaulModule] Cannot register the %s creator '%s': %s", registry,
                XRWFileHaulControl::m_endpointName, toString(result));
    }
}

// Built by the module's static initialisation, after the haul library's kit; its
// destructor, run while the module is unloaded, takes out exactly the entries it stored.
class FileHaulRegistration {
public:
    FileHaulRegistration() {
        XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
        const std::string name = XRWFileHaulControl::m_endpointName;
        check(m_scope.addLocalCreator(kit.getFileControlMultiplexer(), name,
                                      [](intrusive_ptr<XRWAccessProviderPrototype> provider) {
                                          return shared_ptr<XRWHaulControl>(
                                              new XRWFileHaulControl(provider));
                                      }),
              "File Control");
        check(m_scope.addLocalCreator(kit.getFileSerializerMultiplexer(), name,
                                      [](intrusive_ptr<XRWAccessProviderPrototype> provider) {
                                          return intrusive_ptr<XRWHaulSerializerPrototype>(
                                              new XRWFileSerializerLocal(provider));
                                      }),
              "File Serializer");
        check(m_scope.addLocalCreator(kit.getFileDeserializerMultiplexer(), name,
                                      [](intrusive_ptr<XRWAccessProviderPrototype> provider) {
                                          return intrusive_ptr<XRWHaulDeserializerPrototype>(
                                              new XRWFileDeserializerLocal(provider));
                                      }),
              "File Deserializer");
    }

private:
    XRWScopedRegistration m_scope;
};

const FileHaulRegistration registration;

} // namespace

} // namespace XRW
