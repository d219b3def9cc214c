// SPDX-License-Identifier: Apache-2.0
// A module for the loader tests, built several times: XRW_TEST_MODULE_SET picks what it
// registers (1: "alpha", 2: "beta"), XRW_TEST_MODULE_NAME its name; the version macros may
// be set on the command line to make it look built against another library.
#include "tests/factory/FactoryTestProducts.h"

#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/module/XRWParameterSchema.h"

// Declares a module whose name and version come from the build and registers test creators through
// one static object when the library is loaded. The creators ignore the provider they are given
// and stamp the module's name on what they make, so a test can tell which build a product came
// from. The two variants take different kinds and names, except for one Restore serializer name
// that both ask for. Loading both therefore makes a collision.
XRW_MODULE(XRW_TEST_MODULE_NAME, XRW_TEST_MODULE_VERSION, "Apache-2.0",
           "Registers test creators for the loader tests");

namespace {

using XRW::XRWAccessProviderPrototype;
using XRW::XRWHaulKind;
using XRW::XRWParameterSchema;
using XRW::XRWParameterSpec;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

boost::shared_ptr<XRW::XRWHaulControl> makeControl(Provider) {
    return boost::shared_ptr<XRW::XRWHaulControl>(
        new XRWFactoryTest::TestControl(XRWFactoryTest::Made(XRW_TEST_MODULE_NAME)));
}

boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> makeSerializer(Provider) {
    return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
        new XRWFactoryTest::TestSerializer(XRWFactoryTest::Made(XRW_TEST_MODULE_NAME)));
}

boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> makeDeserializer(Provider) {
    return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
        new XRWFactoryTest::TestDeserializer(XRWFactoryTest::Made(XRW_TEST_MODULE_NAME)));
}

// Both builds declare their source with this schema: a path that must be given and a block size
// that may be left out.
XRWParameterSchema sourceSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the directory to read").require())
        .add(XRWParameterSpec::size("block", "bytes per read").byDefault("64KiB"));
    return schema;
}

// Returned by value, so a caller can extend its own copy. The beta build does so to declare "path"
// twice without touching any other use.
XRWParameterSchema sinkSchema() {
    XRWParameterSchema schema;
    // The default has to be one of the listed values, here "none".
    schema.add(XRWParameterSpec::path("path", "the archive to write").require())
        .add(XRWParameterSpec::enumeration("compression", {"none", "gzip"}, "how to compress")
                 .byDefault("none"));
    return schema;
}

// The constructor fills the member `module`, so the registrations are tied to the life of this
// object.
struct Registrations {
    XRW::XRWModuleRegistration module;

    Registrations() {
#if XRW_TEST_MODULE_SET == 1
        module.addControl(XRWHaulKind::Backup, "alpha", "backs up with alpha", XRWParameterSchema(),
                          makeControl);
        module.addSerializer(XRWHaulKind::Backup, "alpha", "reads a tree", sourceSchema(),
                             makeSerializer);
        module.addDeserializer(XRWHaulKind::Backup, "alpha", "writes an archive", sinkSchema(),
                               makeDeserializer);
        // Same kind, role and name as in the other build; the differing descriptions show which of
        // the two is meant.
        module.addSerializer(XRWHaulKind::Restore, "shared", "the first to take this name",
                             XRWParameterSchema(), makeSerializer);
        // A default-constructed handle, so this name is registered with no function behind it.
        module.addSerializer(
            XRWHaulKind::Restore, "empty", "an empty creator", XRWParameterSchema(),
            XRW::XRWFunctionalMultiplexer<
                boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>>::LocalCreatorHandle());
#else
        // Any value other than 1 comes here.
        module.addControl(XRWHaulKind::PkgMMigrate, "beta", "migrates with beta",
                          XRWParameterSchema(), makeControl);
        module.addSerializer(XRWHaulKind::PkgMMigrate, "beta", "reads a package", sourceSchema(),
                             makeSerializer);
        // Declared wrongly (a key twice): registered, and reported.
        module.addDeserializer(XRWHaulKind::PkgMMigrate, "beta", "writes a package",
                               sinkSchema().add(XRWParameterSpec::text("path", "again")),
                               makeDeserializer);
        module.addSerializer(XRWHaulKind::Restore, "shared", "the second to ask for this name",
                             XRWParameterSchema(), makeSerializer);
#endif
    }
};

// Nothing refers to this object: its constructor is run for its effect during the library's static
// initialization.
const Registrations registrations;

} // namespace
