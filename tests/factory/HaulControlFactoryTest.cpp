// SPDX-License-Identifier: Apache-2.0
// The factory's 24 registries and 72 getters, checked row by row from the registry table,
// and the process-wide kit.
#include "tests/factory/FactoryTestProducts.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace XRWFactoryTest {
namespace {

using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using XRW::XRWHaulControlFactory;
using XRW::XRWRegistrationResult;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;
using Kit = XRW::XRWFunctionality<XRWHaulControlFactory>;

// One registry of the factory, its product type erased: what each getter made (nothing,
// or the Made of the product), and registration into the registry.
struct RegistryRow {
    std::string name; // kind and role, "BackupControl"
    // Stores under `creatorName` a local creator labelled "<label>/local" and an agent
    // creator labelled "<label>/agent".
    std::function<void(XRWHaulControlFactory&, const std::string& creatorName,
                       const std::string& label)>
        add;
    // Gives nullopt for an empty handle. This getter takes no EID, unlike the two below, because
    // local creators are not given one.
    std::function<std::optional<Made>(const XRWHaulControlFactory&, Provider, const std::string&)>
        local;
    std::function<std::optional<Made>(const XRWHaulControlFactory&, const XRWEID&, Provider,
                                      const std::string&)>
        agent;
    std::function<std::optional<Made>(const XRWHaulControlFactory&, const XRWEID&, Provider,
                                      const std::string&)>
        chosen;
    // The registry's address in `factory`, to check the member order.
    std::function<const void*(XRWHaulControlFactory&)> address;
};

// Copies the Made out of the product, since the callers pass a temporary that is destroyed as soon
// as the getter call is over. A pointer into it would dangle.
template <class T> std::optional<Made> made(const T& product) {
    const Made* result = madeOf(product);
    return result == nullptr ? std::nullopt : std::optional<Made>(*result);
}

// Hides the product type T behind std::function, so rows for controls, serializers and
// deserializers fit in one vector and a test can loop over them. The lambdas capture member
// pointers and not a factory, so one row works on a test's own factory, on a copy and on the kit.
template <class T>
RegistryRow
makeRow(const char* name, XRW::XRWFunctionalMultiplexer<T>& (XRWHaulControlFactory::*accessor)(),
        T (XRWHaulControlFactory::*local)(Provider, const std::string&) const,
        T (XRWHaulControlFactory::*agent)(const XRWEID&, Provider, const std::string&) const,
        T (XRWHaulControlFactory::*chosen)(const XRWEID&, Provider, const std::string&) const) {
    RegistryRow row;
    row.name = name;
    // Registers on both sides under one name; the suffix of the label tells them apart later. A
    // failed ASSERT returns from this lambda only, and the calling test goes on.
    row.add = [accessor](XRWHaulControlFactory& factory, const std::string& creatorName,
                         const std::string& label) {
        // The accessor is a non-const member, which is why adding needs a mutable factory while
        // the three getters accept a const one.
        XRW::XRWFunctionalMultiplexer<T>& registry = (factory.*accessor)();
        ASSERT_EQ(registry.addLocalCreator(creatorName, localMaker<T>(label + "/local")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addAgentCreator(creatorName, agentMaker<T>(label + "/agent")),
                  XRWRegistrationResult::Registered);
    };
    row.local = [local](const XRWHaulControlFactory& factory, Provider provider,
                        const std::string& creatorName) {
        return made((factory.*local)(provider, creatorName));
    };
    row.agent = [agent](const XRWHaulControlFactory& factory, const XRWEID& eid, Provider provider,
                        const std::string& creatorName) {
        return made((factory.*agent)(eid, provider, creatorName));
    };
    row.chosen = [chosen](const XRWHaulControlFactory& factory, const XRWEID& eid,
                          Provider provider, const std::string& creatorName) {
        return made((factory.*chosen)(eid, provider, creatorName));
    };
    // The registries are of different template types, so their addresses are returned as plain
    // pointers that can be compared with each other.
    row.address = [accessor](XRWHaulControlFactory& factory) -> const void* {
        return &(factory.*accessor)();
    };
    return row;
}

// Builds the rows on the first call and returns the same vector afterwards. Row addresses
// therefore stay fixed, and tests can use them to tell whether two references mean the same row.
const std::vector<RegistryRow>& registryRows() {
    // Each entry of the included table becomes one row, in the table's order. An entry with Backup
    // and Control gives the name "BackupControl" and the members getBackupControlMultiplexer,
    // getBackupControlLocal, getBackupControlAgent and getBackupControl.
    static const std::vector<RegistryRow> rows = {
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    makeRow<Product>(#Kind #Role, &XRWHaulControlFactory::get##Kind##Role##Multiplexer,            \
                     &XRWHaulControlFactory::get##Kind##Role##Local,                               \
                     &XRWHaulControlFactory::get##Kind##Role##Agent,                               \
                     &XRWHaulControlFactory::get##Kind##Role),
#include "xrw/factory/XRWHaulControlFactory.def"
    };
    return rows;
}

// The text only has to parse. A scripted connection gives the same answer for every EID, so the
// value does not affect the side.
const char* const kEidText = "11111111-2222-3333-4444-555555555555";

// One getter call of a row and the side its result must come from.
struct GetterCall {
    const char* what;
    enum Getter { Local, Agent, Chosen } getter;
    // When false, an empty handle is passed and the mode is not used.
    bool hasProvider;
    ProviderMode mode;
    const char* side; // "local" or "agent"
};

// The Local and Agent getters are also given a provider that points to the opposite side, to show
// that they do not consult it. The last three rows cover the side choice: no provider, an
// in-process EID and a remote one.
const GetterCall kGetterCalls[] = {
    {"Local getter, empty provider", GetterCall::Local, false, ProviderMode::NoConnection, "local"},
    {"Local getter, provider of a remote EID", GetterCall::Local, true,
     ProviderMode::RemoteConnection, "local"},
    {"Agent getter, empty provider", GetterCall::Agent, false, ProviderMode::NoConnection, "agent"},
    {"Agent getter, provider of an in-process EID", GetterCall::Agent, true,
     ProviderMode::LocalConnection, "agent"},
    {"EID-chosen getter, empty provider", GetterCall::Chosen, false, ProviderMode::NoConnection,
     "local"},
    {"EID-chosen getter, provider of an in-process EID", GetterCall::Chosen, true,
     ProviderMode::LocalConnection, "local"},
    {"EID-chosen getter, provider of a remote EID", GetterCall::Chosen, true,
     ProviderMode::RemoteConnection, "agent"},
};

// Runs the getter that the table entry names on the given row. The EID is dropped for the Local
// getter, which has no parameter for it.
std::optional<Made> call(const RegistryRow& row, const GetterCall& getter,
                         const XRWHaulControlFactory& factory, const XRWEID& eid, Provider provider,
                         const std::string& creatorName) {
    switch (getter.getter) {
    case GetterCall::Local:
        return row.local(factory, provider, creatorName);
    case GetterCall::Agent:
        return row.agent(factory, eid, provider, creatorName);
    case GetterCall::Chosen:
        // Leaves the switch for the final return, so that every path through the function returns
        // a value.
        break;
    }
    return row.chosen(factory, eid, provider, creatorName);
}

// Roles vary fastest, so a row's position is kind times 3 plus role: "FileSerializer" is 6 * 3 + 1
// = 19, counted from zero, out of 8 * 3 = 24 rows.
TEST(HaulControlFactoryTest, RowsAreTheKindsAndRolesInMemberOrder) {
    const char* const kinds[] = {"Backup",     "Restore",    "SelectiveRestore",
                                 "MigrateV2P", "MigrateP2V", "MigrateV2V",
                                 "File",       "PkgMMigrate"};
    const char* const roles[] = {"Control", "Serializer", "Deserializer"};
    std::vector<std::string> expected;
    for (const char* kind : kinds) {
        for (const char* role : roles) {
            expected.push_back(std::string(kind) + role);
        }
    }
    std::vector<std::string> names;
    for (const RegistryRow& row : registryRows()) {
        names.push_back(row.name);
    }
    EXPECT_EQ(names, expected);

    XRWHaulControlFactory factory;
    // Null lets the first registry pass. From then on each address must be higher than the one
    // before, which also shows that no two rows lead to the same registry.
    const void* previous = nullptr;
    for (const RegistryRow& row : registryRows()) {
        SCOPED_TRACE(row.name);
        const void* address = row.address(factory);
        EXPECT_LT(previous, address);
        previous = address;
    }
}

// Fills one registry at a time and asks all 24 through every table entry. A getter wired to the
// wrong registry fails twice: it finds nothing where it should, and something where it should not.
TEST(HaulControlFactoryTest, EachRegistryIsReachedByItsOwnGettersOnlyAsTheSideRulesSay) {
    const XRWEID eid = makeEid(kEidText);
    for (const RegistryRow& registered : registryRows()) {
        // A new factory for each row, so that creators from earlier rows cannot answer.
        XRWHaulControlFactory factory;
        registered.add(factory, "creator", registered.name);
        for (const RegistryRow& asked : registryRows()) {
            for (const GetterCall& getter : kGetterCalls) {
                SCOPED_TRACE("registered in " + registered.name + ", asked " + asked.name + ": " +
                             getter.what);
                boost::intrusive_ptr<TestProvider> provider =
                    getter.hasProvider ? makeProvider(getter.mode) : nullptr;
                std::optional<Made> result = call(asked, getter, factory, eid, provider, "creator");
                // Compares addresses, not names; this works because both loops walk the same
                // static vector.
                if (&asked != &registered) {
                    EXPECT_FALSE(result.has_value());
                    continue;
                }
                // Must stop here on an empty result, since the lines below dereference it.
                ASSERT_TRUE(result.has_value());
                // For example "FileSerializer/agent": the first part proves the registry, the
                // second the side.
                EXPECT_EQ(result->label, registered.name + "/" + getter.side);
                EXPECT_EQ(result->provider, provider.get());
                EXPECT_EQ(result->eid,
                          std::string(getter.side) == "agent" ? eid.toString() : std::string());
                // The same call with a capital letter must miss, so the getters hand the name on
                // without folding its case.
                EXPECT_FALSE(call(asked, getter, factory, eid, provider, "Creator").has_value());
            }
        }
    }
}

// Depends on a kit without leftovers, so a test in the same process that registers into the kit
// has to take its entries out again.
TEST(HaulControlFactoryTest, KitIsOneObjectWhoseGettersAllStartEmpty) {
    EXPECT_EQ(&Kit::kit(), &Kit::kit());
    EXPECT_EQ(&Kit::kit(), &Kit::m_kit);
    const XRWEID eid = makeEid(kEidText);
    for (const RegistryRow& row : registryRows()) {
        for (const GetterCall& getter : kGetterCalls) {
            // The empty name is asked too, as a registry could hold an entry under it.
            for (const char* name : {"", "creator"}) {
                SCOPED_TRACE(row.name + ": " + getter.what + ", name '" + name + "'");
                boost::intrusive_ptr<TestProvider> provider =
                    getter.hasProvider ? makeProvider(getter.mode) : nullptr;
                EXPECT_FALSE(call(row, getter, Kit::kit(), eid, provider, name).has_value());
            }
        }
    }
}

// Changes one factory at a time and checks that the others do not follow: first a copy, then an
// assigned copy, and at the end the kit itself.
TEST(HaulControlFactoryTest, CopiesOfTheKitAreIndependentRegistrySets) {
    const XRWEID eid = makeEid(kEidText);
    XRWHaulControlFactory copy(Kit::kit());
    // The same name in every registry, each with its own creator.
    for (const RegistryRow& row : registryRows()) {
        row.add(copy, "shared", row.name);
    }
    // Built first and assigned afterwards, so that copy assignment is tested as well as the copy
    // constructor used above.
    XRWHaulControlFactory assigned;
    assigned = copy;
    // A true result shows that the assignment brought the creator along. Removing it here must not
    // touch the factory it was copied from.
    ASSERT_TRUE(assigned.getFileSerializerMultiplexer().removeLocalCreator("shared"));

    for (const RegistryRow& row : registryRows()) {
        for (const GetterCall& getter : kGetterCalls) {
            SCOPED_TRACE(row.name + ": " + getter.what);
            boost::intrusive_ptr<TestProvider> provider =
                getter.hasProvider ? makeProvider(getter.mode) : nullptr;
            std::optional<Made> fromCopy = call(row, getter, copy, eid, provider, "shared");
            ASSERT_TRUE(fromCopy.has_value());
            EXPECT_EQ(fromCopy->label, row.name + "/" + getter.side);
            // The name was registered in the copy only, so the kit must not know it.
            EXPECT_FALSE(call(row, getter, Kit::kit(), eid, provider, "shared").has_value());
            std::optional<Made> fromAssigned = call(row, getter, assigned, eid, provider, "shared");
            // Only the local creator of this one registry was removed. Of its seven table entries,
            // the four that end on the local side give nothing, and the three on the agent side
            // still find their creator.
            if (row.name == "FileSerializer" && std::string(getter.side) == "local") {
                EXPECT_FALSE(fromAssigned.has_value());
            } else {
                ASSERT_TRUE(fromAssigned.has_value());
                EXPECT_EQ(fromAssigned->label, row.name + "/" + getter.side);
            }
        }
    }

    // And the other way round: registering into the kit leaves an earlier copy as it was.
    XRWHaulControlFactory before(Kit::kit());
    // Ties the entry to this test: the scope takes it out of the kit when it is destroyed, so
    // other tests do not find it.
    XRW::XRWScopedRegistration scope;
    ASSERT_EQ(scope.addLocalCreator(Kit::kit().getBackupControlMultiplexer(), "kit only",
                                    localMaker<boost::shared_ptr<XRW::XRWHaulControl>>("kit")),
              XRWRegistrationResult::Registered);
    // Confirms that the kit has the creator, so that the miss in the earlier copy on the next line
    // means independence and not a failed registration.
    EXPECT_EQ(labelOf(Kit::kit().getBackupControlLocal(Provider(), "kit only")), "kit");
    EXPECT_FALSE(before.getBackupControlLocal(Provider(), "kit only"));
}

} // namespace
} // namespace XRWFactoryTest
