// SPDX-License-Identifier: Apache-2.0
// Kinds and roles as values reach exactly the factory registry their names say.
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWHaulRole.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using XRW::XRWHaulControlFactory;
using XRW::XRWHaulKind;
using XRW::XRWHaulRegistries;
using XRW::XRWHaulRole;

// The registry each (kind, role) value reaches, next to the one the factory's named getter
// returns, for every row of the table.
struct Row {
    std::string kind;
    std::string role;
    // The registries of the three roles have different types, so both addresses are kept as const
    // void*; they are compared, not dereferenced.
    const void* reached;
    const void* named;
};

// The addresses point into factory, which therefore has to outlive the rows.
std::vector<Row> rows(XRWHaulControlFactory& factory) {
    std::vector<Row> all;
// The .def file included below is expanded through these three definitions, which turn a registry
// line into a push_back. #Kind gives the text and ##Kind## builds the getter's name: Backup
// becomes the row "Backup", "Control", the registry reached with XRWHaulKind::Backup, and the one
// from getBackupControlMultiplexer(). The names all and factory inside the macros are those of
// this function.
#define XRW_HAUL_CONTROL_REGISTRY(Kind)                                                            \
    all.push_back({#Kind, "Control", &XRWHaulRegistries::control(factory, XRWHaulKind::Kind),      \
                   &factory.get##Kind##ControlMultiplexer()});
#define XRW_HAUL_SERIALIZER_REGISTRY(Kind)                                                         \
    all.push_back({#Kind, "Serializer",                                                            \
                   &XRWHaulRegistries::serializer(factory, XRWHaulKind::Kind),                     \
                   &factory.get##Kind##SerializerMultiplexer()});
#define XRW_HAUL_DESERIALIZER_REGISTRY(Kind)                                                       \
    all.push_back({#Kind, "Deserializer",                                                          \
                   &XRWHaulRegistries::deserializer(factory, XRWHaulKind::Kind),                   \
                   &factory.get##Kind##DeserializerMultiplexer()});
#include "xrw/factory/XRWHaulControlFactory.def"
    return all;
}

TEST(HaulRegistriesTest, EveryKindAndRoleReachesItsOwnRegistry) {
    XRWHaulControlFactory factory;
    const std::vector<Row> all = rows(factory);
    // The .def list and the two value lists must be equally complete: eight kinds and three roles
    // make 24 rows. A kind added on one side alone stops the test here.
    ASSERT_EQ(all.size(), XRW::allHaulKinds().size() * XRW::allHaulRoles().size());
    std::set<const void*> distinct;
    for (const Row& row : all) {
        SCOPED_TRACE(row.kind + " " + row.role);
        EXPECT_EQ(row.reached, row.named);
        distinct.insert(row.reached);
    }
    // A set drops repeats, so the count falls below the number of rows if two pairs share a
    // registry; the comparison in the loop would not notice when both getters return the same one.
    EXPECT_EQ(distinct.size(), all.size());
}

TEST(HaulRegistriesTest, ACreatorIsListedOnlyWhereItWasRegistered) {
    for (const XRWHaulKind kind : XRW::allHaulKinds()) {
        for (const XRWHaulRole role : XRW::allHaulRoles()) {
            SCOPED_TRACE(std::string(toString(kind)) + " " + toString(role));
            // A new factory for each pair keeps the name probe free and leaves one registration to
            // find. result starts as a refusal, so a role that no case handles fails the assertion
            // after the switch.
            XRWHaulControlFactory factory;
            XRW::XRWRegistrationResult result = XRW::XRWRegistrationResult::EmptyCreator;
            // The roles need separate branches because their creators return different pointer
            // types. The lambdas give null, which doesn't matter for registering: the callable
            // itself is what must not be empty.
            switch (role) {
            case XRWHaulRole::Control:
                result =
                    XRWHaulRegistries::control(factory, kind)
                        .addLocalCreator("probe",
                                         [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                                             return boost::shared_ptr<XRW::XRWHaulControl>();
                                         });
                break;
            case XRWHaulRole::Serializer:
                result =
                    XRWHaulRegistries::serializer(factory, kind)
                        .addLocalCreator(
                            "probe", [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                                return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>();
                            });
                break;
            case XRWHaulRole::Deserializer:
                result =
                    XRWHaulRegistries::deserializer(factory, kind)
                        .addLocalCreator(
                            "probe", [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                                return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>();
                            });
                break;
            }
            ASSERT_EQ(result, XRW::XRWRegistrationResult::Registered);
            for (const XRWHaulKind otherKind : XRW::allHaulKinds()) {
                for (const XRWHaulRole otherRole : XRW::allHaulRoles()) {
                    // True for one pair of the inner loops, the one registered above; the other
                    // pairs must list nothing, which catches a registry that serves two kinds or
                    // roles.
                    const bool here = otherKind == kind && otherRole == role;
                    EXPECT_EQ(XRWHaulRegistries::localCreatorNames(factory, otherKind, otherRole),
                              here ? std::vector<std::string>{"probe"} : std::vector<std::string>{})
                        << toString(otherKind) << " " << toString(otherRole);
                }
            }
        }
    }
}

TEST(HaulRegistriesTest, NamesRoundTripIgnoringCase) {
    // The order is part of the check, as the loop compares by index; a kind inserted in the middle
    // of allHaulKinds needs the same change here.
    const std::vector<std::string> kinds = {"Backup",     "Restore",    "SelectiveRestore",
                                            "MigrateV2P", "MigrateP2V", "MigrateV2V",
                                            "File",       "PkgMMigrate"};
    ASSERT_EQ(XRW::allHaulKinds().size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        EXPECT_EQ(kinds[i], toString(XRW::allHaulKinds()[i]));
        std::string lower;
        for (const char c : kinds[i]) {
            lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        XRWHaulKind kind = XRWHaulKind::File;
        ASSERT_TRUE(XRW::parseHaulKind(lower, &kind));
        EXPECT_EQ(kind, XRW::allHaulKinds()[i]);
    }
    XRWHaulKind kind = XRWHaulKind::File;
    // A name must match in full: one letter more, the empty text and a mere beginning are refused,
    // and kind keeps the value it had before the call.
    EXPECT_FALSE(XRW::parseHaulKind("Backups", &kind));
    EXPECT_FALSE(XRW::parseHaulKind("", &kind));
    EXPECT_FALSE(XRW::parseHaulKind("Back", &kind));
    EXPECT_EQ(kind, XRWHaulKind::File);

    XRWHaulRole role = XRWHaulRole::Control;
    EXPECT_TRUE(XRW::parseHaulRole("deserializer", &role));
    EXPECT_EQ(role, XRWHaulRole::Deserializer);
    EXPECT_STREQ(toString(XRWHaulRole::Serializer), "Serializer");
    // The beginning of a valid name is refused for roles as well, and role keeps Deserializer from
    // the successful call above.
    EXPECT_FALSE(XRW::parseHaulRole("Serialize", &role));
    EXPECT_EQ(role, XRWHaulRole::Deserializer);
}

} // namespace
