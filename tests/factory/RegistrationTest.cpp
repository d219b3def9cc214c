// SPDX-License-Identifier: Apache-2.0
// Registration: duplicate policy, explicit replace, empty creators, removal, listing,
// creators from callables, scoped registrations, and independent copies.
#include "tests/factory/FactoryTestProducts.h"
#include "tests/support/InstanceCounter.h"

#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWScopedRegistration.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XRWFactoryTest {
namespace {

using Registry = XRW::XRWFunctionalMultiplexer<Control>;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;
using Names = std::vector<std::string>;

// Exercises registration by storing creators that stamp a label on the products they make, then
// looking names up and reading the label back to tell which entry answered. MapUnderTest lets one
// policy test run over the three maps of a registry, while the remaining tests call the registry
// directly or through a scoped registration. Counted creators share one live-instance count under
// this tag, so the scope and copy tests can take a baseline first and check afterwards that no
// creator outlived its owners. Agent lookups depend on state: with an agent parameter under the
// name they go through createAgentWith, otherwise through createAgent.
struct CreatorTag {};

// A local and an agent creator labelled `label`, counted under CreatorTag.
class CountedLocalCreator : public XRW::XRWLocalCreator<Control> {
public:
    explicit CountedLocalCreator(std::string label)
        : m_label(std::move(label)) {}
    Control createLocal(Provider provider) override {
        return Products<Control>::make(Made(m_label, provider.get()));
    }

private:
    std::string m_label;
    // Ties the CreatorTag count to the lifetime of this object. It counts creators and not
    // products, so a lookup that makes a product leaves the number alone.
    XRWTest::InstanceCounter<CreatorTag> m_counter;
};

class CountedAgentCreator : public XRW::XRWAgentCreator<Control> {
public:
    explicit CountedAgentCreator(std::string label)
        : m_label(std::move(label)) {}
    Control createAgent(const XRWEID&, Provider provider) override {
        return Products<Control>::make(Made(m_label, provider.get()));
    }
    // The "+" records that this overload ran and not createAgent. A creator labelled "a" yields
    // "a" while the name has no agent parameter and "a+" once it has one. The parameter string
    // itself is ignored, so the label shows which path was taken, not which value arrived.
    Control createAgentWith(const XRWEID&, Provider provider, std::string&) override {
        return Products<Control>::make(Made(m_label + "+", provider.get()));
    }

private:
    std::string m_label;
    XRWTest::InstanceCounter<CreatorTag> m_counter;
};

// Each call allocates a new creator, so two calls with the same label give two distinct handles. A
// test that wants to remove conditionally must keep the handle it registered. Returning the base
// handle type lets the result go straight to the registration calls.
boost::shared_ptr<XRW::XRWLocalCreator<Control>> localCreator(const std::string& label) {
    return boost::shared_ptr<XRW::XRWLocalCreator<Control>>(new CountedLocalCreator(label));
}
boost::shared_ptr<XRW::XRWAgentCreator<Control>> agentCreator(const std::string& label) {
    return boost::shared_ptr<XRW::XRWAgentCreator<Control>>(new CountedAgentCreator(label));
}

// One of the registry's three maps, seen through its registration operations, so that one
// test body checks the policy on each. An entry stores a label (a creator making products
// with that label, or the label as agent parameter value); holds() tells whether the entry
// under a name currently stores that label.
struct MapUnderTest {
    // Goes into SCOPED_TRACE, so a failure in the shared test body names the map it came from.
    const char* map;
    std::function<XRWRegistrationResult(Registry&, const std::string&, const std::string&)> add;
    std::function<XRWRegistrationResult(Registry&, const std::string&, const std::string&)> replace;
    // The unconditional form: it takes out whatever is stored under the name and returns false
    // when there is nothing to remove.
    std::function<bool(Registry&, const std::string&)> remove;
    std::function<Names(const Registry&)> names;
    // Must also answer false for a name without an entry, since the policy test calls it right
    // after a removal. The registry is const here, so an implementation that has to modify one
    // works on a copy.
    std::function<bool(const Registry&, const std::string&, const std::string&)> holds;
};

// The table is a function-local static, built on the first call and alive until the program ends.
// The policy test keeps pointers to what this returns, so returning by value would not do.
const MapUnderTest& localMap() {
    static const MapUnderTest map{
        "local creators",
        [](Registry& r, const std::string& name, const std::string& label) {
            return r.addLocalCreator(name, localCreator(label));
        },
        [](Registry& r, const std::string& name, const std::string& label) {
            return r.replaceLocalCreator(name, localCreator(label));
        },
        [](Registry& r, const std::string& name) { return r.removeLocalCreator(name); },
        [](const Registry& r) { return r.localCreatorNames(); },
        [](const Registry& r, const std::string& name, const std::string& label) {
            // Identifies the entry by making a product through it with a null provider and
            // comparing the product's label. The creator hands the null pointer on to Made without
            // dereferencing it.
            return labelOf(r.getLocal(Provider(), name)) == label;
        }};
    return map;
}

const MapUnderTest& agentMap() {
    static const MapUnderTest map{
        "agent creators",
        [](Registry& r, const std::string& name, const std::string& label) {
            return r.addAgentCreator(name, agentCreator(label));
        },
        [](Registry& r, const std::string& name, const std::string& label) {
            return r.replaceAgentCreator(name, agentCreator(label));
        },
        [](Registry& r, const std::string& name) { return r.removeAgentCreator(name); },
        [](const Registry& r) { return r.agentCreatorNames(); },
        [](const Registry& r, const std::string& name, const std::string& label) {
            // Compares with the bare label, which holds only while the name has no agent
            // parameter. With one, the lookup would reach createAgentWith and the label would come
            // back as "first+" and not "first". The policy test fills one map per registry, so
            // that does not arise.
            return labelOf(r.getAgent(XRWEID(), Provider(), name)) == label;
        }};
    return map;
}

const MapUnderTest& parameterMap() {
    static const MapUnderTest map{
        "agent parameters",
        [](Registry& r, const std::string& name, const std::string& value) {
            return r.addAgentParameter(name, value);
        },
        [](Registry& r, const std::string& name, const std::string& value) {
            return r.replaceAgentParameter(name, value);
        },
        [](Registry& r, const std::string& name) { return r.removeAgentParameter(name); },
        [](const Registry& r) { return r.agentParameterNames(); },
        // The value is never read by lookups; a conditional removal on a copy tells it.
        [](const Registry& r, const std::string& name, const std::string& value) {
            // removeAgentParameter with a value succeeds only if that value is the stored one, so
            // its result answers the question. It would also delete the entry, which is why it
            // runs on a throwaway copy and leaves the caller's registry as it was.
            Registry copy(r);
            return copy.removeAgentParameter(name, value);
        }};
    return map;
}

TEST(RegistrationPolicyTest, DuplicateNameKeepsTheFirstEntryUnlessReplacedExplicitly) {
    // Each map gets a fresh registry, so entries from one round cannot influence the next, in
    // particular an agent parameter changing how agent creators are called.
    for (const MapUnderTest* map : {&localMap(), &agentMap(), &parameterMap()}) {
        SCOPED_TRACE(map->map);
        Registry registry;
        EXPECT_EQ(map->add(registry, "n", "first"), XRWRegistrationResult::Registered);
        // The refused call must leave the first entry in place, so the check that follows looks
        // for "first" and not merely for some entry under "n".
        EXPECT_EQ(map->add(registry, "n", "second"), XRWRegistrationResult::Duplicate);
        EXPECT_TRUE(map->holds(registry, "n", "first"));

        EXPECT_EQ(map->replace(registry, "n", "third"), XRWRegistrationResult::Replaced);
        EXPECT_TRUE(map->holds(registry, "n", "third"));
        // Replacing a name that has no entry simply adds it, and the result says Registered and
        // not Replaced. A caller can therefore tell from the result whether something was
        // displaced.
        EXPECT_EQ(map->replace(registry, "m", "fourth"), XRWRegistrationResult::Registered);
        EXPECT_TRUE(map->holds(registry, "m", "fourth"));
        // "n" was stored before "m", yet "m" is listed first: the listing is sorted and does not
        // follow registration order.
        EXPECT_EQ(map->names(registry), (Names{"m", "n"}));

        EXPECT_TRUE(map->remove(registry, "n"));
        // The second removal finds nothing and reports false, so removing twice is harmless and
        // the result tells whether an entry was taken out.
        EXPECT_FALSE(map->remove(registry, "n"));
        EXPECT_FALSE(map->holds(registry, "n", "third"));
        EXPECT_EQ(map->names(registry), (Names{"m"}));
        // A removed name can be registered afresh.
        EXPECT_EQ(map->add(registry, "n", "fifth"), XRWRegistrationResult::Registered);
        EXPECT_TRUE(map->holds(registry, "n", "fifth"));
    }
}

// Conditional removal names the entry as well as the key. For creators the caller passes the
// handle it registered; for parameters, which have no handle, it passes the value. The scoped
// registration tests below expect the same outcome: an entry that someone else has since put under
// the name stays.
TEST(RegistrationPolicyTest, ConditionalRemovalTakesOutOnlyTheEntryTheCallerStored) {
    Registry registry;
    auto mine = localCreator("mine");
    auto theirs = localCreator("theirs");
    auto mineAgent = agentCreator("mine");
    ASSERT_EQ(registry.addLocalCreator("n", theirs), XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addAgentCreator("n", agentCreator("theirs")),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addAgentParameter("n", "theirs"), XRWRegistrationResult::Registered);

    // "n" exists in the three maps but holds someone else's entry, so the calls return false. The
    // listings below confirm that a refused removal changed nothing.
    EXPECT_FALSE(registry.removeLocalCreator("n", mine));
    EXPECT_FALSE(registry.removeAgentCreator("n", mineAgent));
    EXPECT_FALSE(registry.removeAgentParameter("n", "mine"));
    EXPECT_FALSE(registry.removeLocalCreator("absent", mine));
    EXPECT_EQ(registry.localCreatorNames(), (Names{"n"}));
    EXPECT_EQ(registry.agentCreatorNames(), (Names{"n"}));
    EXPECT_EQ(registry.agentParameterNames(), (Names{"n"}));

    EXPECT_TRUE(registry.removeLocalCreator("n", theirs));
    EXPECT_TRUE(registry.removeAgentParameter("n", "theirs"));
    EXPECT_TRUE(registry.localCreatorNames().empty());
    EXPECT_TRUE(registry.agentParameterNames().empty());
}

TEST(RegistrationPolicyTest, EmptyCreatorsAreRefusedAndChangeNothing) {
    using LocalFunction = std::function<Control(Provider)>;
    using AgentFunction = std::function<Control(const XRWEID&, Provider)>;
    using AgentWithFunction = std::function<Control(const XRWEID&, Provider, std::string&)>;
    // A typed pointer variable is needed here. A bare nullptr argument, as in the first two cases,
    // is taken as an empty creator handle, whereas this one exercises the overload that accepts
    // callables.
    Control (*nullLocal)(Provider) = nullptr;
    struct Case {
        const char* what;
        std::function<XRWRegistrationResult(Registry&)> registerEmpty;
    };
    // The cases cover handles, std::function, boost::function and raw function pointers, through
    // add and replace. Each lambda registers under "n", the name that the loop below first leaves
    // free and then occupies.
    const Case cases[] = {
        {"empty local handle", [](Registry& r) { return r.addLocalCreator("n", nullptr); }},
        {"empty agent handle", [](Registry& r) { return r.addAgentCreator("n", nullptr); }},
        {"empty local handle, replace",
         [](Registry& r) { return r.replaceLocalCreator("n", nullptr); }},
        {"empty agent handle, replace",
         [](Registry& r) { return r.replaceAgentCreator("n", nullptr); }},
        {"empty std::function",
         [](Registry& r) { return r.addLocalCreator("n", LocalFunction()); }},
        {"empty boost::function",
         [](Registry& r) { return r.addLocalCreator("n", boost::function<Control(Provider)>()); }},
        {"null function pointer",
         [nullLocal](Registry& r) { return r.addLocalCreator("n", nullLocal); }},
        {"null function pointer, replace",
         [nullLocal](Registry& r) { return r.replaceLocalCreator("n", nullLocal); }},
        {"empty agent function",
         [](Registry& r) { return r.addAgentCreator("n", AgentFunction()); }},
        {"agent pair with empty createAgentWith function",
         [](Registry& r) {
             // An agent creator built from two callables needs both. This case has only the
             // createAgent half and the last case only the createAgentWith half, and each pair is
             // refused as a whole.
             return r.addAgentCreator("n", agentMaker<Control>("x"), AgentWithFunction());
         }},
        {"agent pair with empty createAgent function",
         [](Registry& r) {
             return r.replaceAgentCreator(
                 "n", AgentFunction(),
                 [](const XRWEID&, Provider, std::string&) { return Control(); });
         }},
    };
    // Every case runs twice against the same registry: first with "n" free, to show that no empty
    // entry appears, then with "n" taken, to show that the existing creators survive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registry registry;
        ASSERT_EQ(registry.addLocalCreator("n", localCreator("kept")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addAgentCreator("n", agentCreator("kept")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addLocalCreator("other", localCreator("other")),
                  XRWRegistrationResult::Registered);
        // After these removals "n" is free again in both creator maps, though it has been used
        // before. "other" stays behind so that the local listing has something to lose if the
        // refused call did damage.
        ASSERT_TRUE(registry.removeLocalCreator("n"));
        ASSERT_TRUE(registry.removeAgentCreator("n"));
        // An empty creator never becomes an entry, nor displaces one.
        EXPECT_EQ(c.registerEmpty(registry), XRWRegistrationResult::EmptyCreator);
        EXPECT_EQ(registry.localCreatorNames(), (Names{"other"}));
        EXPECT_TRUE(registry.agentCreatorNames().empty());

        ASSERT_EQ(registry.addLocalCreator("n", localCreator("kept")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addAgentCreator("n", agentCreator("kept")),
                  XRWRegistrationResult::Registered);
        // "n" is now occupied, and the expected result is still EmptyCreator, also for the add
        // cases. Emptiness therefore takes precedence over Duplicate. For the replace cases this
        // is the check that an empty creator cannot evict "kept".
        EXPECT_EQ(c.registerEmpty(registry), XRWRegistrationResult::EmptyCreator);
        EXPECT_EQ(labelOf(registry.getLocal(Provider(), "n")), "kept");
        EXPECT_EQ(labelOf(registry.getAgent(XRWEID(), Provider(), "n")), "kept");
    }
}

Control makeFromFunctionPointer(Provider provider) {
    return Products<Control>::make(Made("function pointer", provider.get()));
}

TEST(RegistrationPolicyTest, CreatorsFromCallablesAreCalledLikeCreatorObjects) {
    Registry registry;
    boost::intrusive_ptr<TestProvider> provider = makeProvider(ProviderMode::RemoteConnection);
    const XRWEID eid = makeEid("00000000-0000-0000-0000-000000000007");
    // Capturing a unique_ptr makes the lambda below move-only. std::function accepts only copyable
    // callables, so this registration would stop compiling if the registry began storing creators
    // in one.
    auto owned = std::make_unique<std::string>("move-only");
    ASSERT_EQ(registry.addLocalCreator("lambda", localMaker<Control>("lambda")),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addLocalCreator("pointer", &makeFromFunctionPointer),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addLocalCreator("move-only",
                                       [owned = std::move(owned)](Provider p) {
                                           return Products<Control>::make(Made(*owned, p.get()));
                                       }),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addLocalCreator("std::function",
                                       std::function<Control(Provider)>(localMaker<Control>("f"))),
              XRWRegistrationResult::Registered);
    // One callable serves both agent operations; two callables split them.
    ASSERT_EQ(registry.addAgentCreator("one", agentMaker<Control>("one")),
              XRWRegistrationResult::Registered);
    // An empty string is still a parameter entry. It gives "one" a parameter, so the lookup below
    // takes the createAgentWith path, for which only a single callable was supplied.
    ASSERT_EQ(registry.addAgentParameter("one", ""), XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addAgentCreator("two", agentMaker<Control>("two"),
                                       [](const XRWEID& e, Provider p, std::string& parameter) {
                                           return Products<Control>::make(
                                               Made("two with '" + parameter + "'", p.get(),
                                                    e.toString()));
                                       }),
              XRWRegistrationResult::Registered);

    Control product = registry.getLocal(provider, "lambda");
    ASSERT_TRUE(product);
    // Compares the raw address: the creator must receive the very provider passed to the lookup.
    EXPECT_EQ(madeOf(product)->provider, provider.get());
    EXPECT_EQ(labelOf(registry.getLocal(provider, "pointer")), "function pointer");
    EXPECT_EQ(labelOf(registry.getLocal(provider, "move-only")), "move-only");
    EXPECT_EQ(labelOf(registry.getLocal(provider, "std::function")), "f");
    product = registry.getAgent(eid, provider, "one");
    ASSERT_TRUE(product);
    EXPECT_EQ(madeOf(product)->label, "one");
    EXPECT_EQ(madeOf(product)->eid, eid.toString());
    // "two" has no parameter yet, so the first callable answers with the plain label. Adding the
    // parameter on the next line is what switches later lookups to the second callable, so the
    // order of these statements matters.
    EXPECT_EQ(labelOf(registry.getAgent(eid, provider, "two")), "two");
    ASSERT_EQ(registry.addAgentParameter("two", "stored"), XRWRegistrationResult::Registered);
    product = registry.get(eid, provider, "two");
    ASSERT_TRUE(product);
    // The quotes enclose what the callable received. It is empty although "stored" was registered:
    // the presence of a parameter selects createAgentWith, but its value is not passed on.
    EXPECT_EQ(madeOf(product)->label, "two with ''");
    EXPECT_EQ(madeOf(product)->eid, eid.toString());
}

TEST(RegistrationPolicyTest, ListingGivesEachMapsOwnNamesInByteOrder) {
    Registry registry;
    // Added out of order on purpose of the check: the expected listing is "", "B", "a", "a b",
    // "b". Upper case sorts before lower case, and a prefix sorts before the longer name. The
    // empty string is accepted as a name like the others.
    for (const char* name : {"b", "B", "", "a b", "a"}) {
        ASSERT_EQ(registry.addLocalCreator(name, localCreator(name)),
                  XRWRegistrationResult::Registered);
    }
    ASSERT_EQ(registry.addAgentCreator("agent", agentCreator("agent")),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(registry.addAgentParameter("parameter", "v"), XRWRegistrationResult::Registered);
    // The explicit length keeps the NUL byte as a one-character name. Built from the literal
    // alone, the string would end at the NUL and be empty. The listing below expects it ahead of
    // "parameter".
    ASSERT_EQ(registry.addAgentParameter(std::string("\0", 1), "v"),
              XRWRegistrationResult::Registered);

    EXPECT_EQ(registry.localCreatorNames(), (Names{"", "B", "a", "a b", "b"}));
    EXPECT_EQ(registry.agentCreatorNames(), (Names{"agent"}));
    EXPECT_EQ(registry.agentParameterNames(), (Names{std::string("\0", 1), "parameter"}));
    EXPECT_TRUE(Registry().localCreatorNames().empty());
}

class ScopedRegistrationTest : public ::testing::Test {
protected:
    // Puts a bystander named "other" into the three maps of the control registry, so each test can
    // tell whether a scope removed more than its own entries. The serializer registry starts
    // empty.
    void SetUp() override {
        ASSERT_EQ(m_controls.addLocalCreator("other", localCreator("other")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(m_controls.addAgentCreator("other", agentCreator("other")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(m_controls.addAgentParameter("other", "other"),
                  XRWRegistrationResult::Registered);
    }

    // Registers "mine" into all three maps of the control registry and a local creator
    // into the serializer registry.
    void registerMine(XRW::XRWScopedRegistration& scope) {
        EXPECT_EQ(scope.addLocalCreator(m_controls, "mine", localCreator("mine")),
                  XRWRegistrationResult::Registered);
        // Uses agentMaker and not the counted creator, so the label stays "mine" without a "+"
        // even though the next call gives the name a parameter. This creator is also not part of
        // the CreatorTag count.
        EXPECT_EQ(scope.addAgentCreator(m_controls, "mine", agentMaker<Control>("mine")),
                  XRWRegistrationResult::Registered);
        EXPECT_EQ(scope.addAgentParameter(m_controls, "mine", "mine"),
                  XRWRegistrationResult::Registered);
        EXPECT_EQ(scope.addLocalCreator(m_serializers, "mine", localMaker<Serializer>("mine")),
                  XRWRegistrationResult::Registered);
    }

    void expectOnlyOther() {
        EXPECT_EQ(m_controls.localCreatorNames(), (Names{"other"}));
        EXPECT_EQ(m_controls.agentCreatorNames(), (Names{"other"}));
        EXPECT_EQ(m_controls.agentParameterNames(), (Names{"other"}));
        EXPECT_TRUE(m_serializers.localCreatorNames().empty());
        EXPECT_EQ(labelOf(m_controls.getLocal(Provider(), "other")), "other");
        // "other" has an agent parameter from SetUp, so the lookup goes through createAgentWith
        // and the "+" is expected. A plain "other" here would mean that the parameter had been
        // lost.
        EXPECT_EQ(labelOf(m_controls.getAgent(XRWEID(), Provider(), "other")), "other+");
    }

    // Both registries belong to the fixture and so outlive the scopes, which are local to the test
    // bodies and take entries out of them when they end.
    Registry m_controls;
    XRW::XRWFunctionalMultiplexer<Serializer> m_serializers;
};

// The baseline is read after SetUp has run, so it already includes the two "other" creators.
TEST_F(ScopedRegistrationTest, DestructionRemovesExactlyTheEntriesItStored) {
    const int creatorsBefore = XRWTest::InstanceCounter<CreatorTag>::live();
    {
        XRW::XRWScopedRegistration scope;
        registerMine(scope);
        // Refused registrations are not remembered, so the scope cannot take out the
        // entries they collided with.
        EXPECT_EQ(scope.addLocalCreator(m_controls, "other", localCreator("mine")),
                  XRWRegistrationResult::Duplicate);
        EXPECT_EQ(scope.addAgentCreator(m_controls, "other", agentCreator("mine")),
                  XRWRegistrationResult::Duplicate);
        EXPECT_EQ(scope.addAgentParameter(m_controls, "other", "mine"),
                  XRWRegistrationResult::Duplicate);
        EXPECT_EQ(scope.addLocalCreator(m_controls, "empty", nullptr),
                  XRWRegistrationResult::EmptyCreator);
        // Eight registrations were attempted: four from registerMine, three that collided with
        // "other" and one empty. Only the four that succeeded count, across both registries and
        // both kinds of entry.
        EXPECT_EQ(scope.size(), 4u);
        EXPECT_EQ(labelOf(m_controls.getLocal(Provider(), "mine")), "mine");
        EXPECT_EQ(labelOf(m_serializers.getLocal(Provider(), "mine")), "mine");
        EXPECT_EQ(labelOf(m_controls.getAgent(XRWEID(), Provider(), "mine")), "mine");
    }
    expectOnlyOther();
    // The scope's creators are gone with it; only the pre-registered ones live on.
    EXPECT_EQ(XRWTest::InstanceCounter<CreatorTag>::live(), creatorsBefore);
}

TEST_F(ScopedRegistrationTest, EntryReplacedOrReregisteredByAnotherPartySurvivesTheScope) {
    {
        XRW::XRWScopedRegistration scope;
        registerMine(scope);
        // Takes over the scope's entries in two ways: the local creator and the parameter are
        // replaced in place, while the agent creator is removed and then added anew. The
        // serializer entry is left alone, so the scope still has one entry to take out.
        EXPECT_EQ(m_controls.replaceLocalCreator("mine", localCreator("replaced")),
                  XRWRegistrationResult::Replaced);
        EXPECT_EQ(m_controls.replaceAgentParameter("mine", "replaced"),
                  XRWRegistrationResult::Replaced);
        ASSERT_TRUE(m_controls.removeAgentCreator("mine"));
        EXPECT_EQ(m_controls.addAgentCreator("mine", agentCreator("re-added")),
                  XRWRegistrationResult::Registered);
    }
    EXPECT_EQ(labelOf(m_controls.getLocal(Provider(), "mine")), "replaced");
    // The "+" shows that the parameter under "mine" survived as well, since without it the lookup
    // would call createAgent and give "re-added".
    EXPECT_EQ(labelOf(m_controls.getAgent(XRWEID(), Provider(), "mine")), "re-added+");
    EXPECT_EQ(m_controls.agentParameterNames(), (Names{"mine", "other"}));
    // Succeeds only if the stored value is "replaced", which confirms that the surviving entry is
    // the other party's and not the one the scope had stored.
    EXPECT_TRUE(m_controls.removeAgentParameter("mine", "replaced"));
    EXPECT_TRUE(m_serializers.localCreatorNames().empty());
}

TEST_F(ScopedRegistrationTest, MovedScopeUndoesOnceAtItsLastOwner) {
    // Declared outside the block so that it outlives first and second. The four entries pass from
    // first to second by move construction and on to target by move assignment.
    XRW::XRWScopedRegistration target;
    {
        XRW::XRWScopedRegistration first;
        registerMine(first);
        XRW::XRWScopedRegistration second(std::move(first));
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(second.size(), 4u);
        target = std::move(second);
    }
    // The moved-from scopes are gone and took nothing with them.
    EXPECT_EQ(labelOf(m_controls.getLocal(Provider(), "mine")), "mine");

    // Assigning over a scope undoes what it held before.
    XRW::XRWScopedRegistration later;
    EXPECT_EQ(later.addLocalCreator(m_controls, "later", localCreator("later")),
              XRWRegistrationResult::Registered);
    // Two effects in one step: the "later" entry is taken out of the registry, and the four
    // entries held by target change owner without being removed. The listing below shows both,
    // with "later" gone and "mine" still there.
    later = std::move(target);
    EXPECT_EQ(m_controls.localCreatorNames(), (Names{"mine", "other"}));

    later.reset();
    EXPECT_TRUE(later.empty());
    expectOnlyOther();
    // A second reset has nothing left to undo and must leave the registries as they are.
    later.reset();
    expectOnlyOther();
}

TEST(RegistryCopyTest, CopiesAreIndependentAndShareTheCreatorObjects) {
    const int creatorsBefore = XRWTest::InstanceCounter<CreatorTag>::live();
    {
        Registry original;
        ASSERT_EQ(original.addLocalCreator("a", localCreator("a")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(original.addAgentCreator("a", agentCreator("a")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(original.addAgentParameter("a", "a"), XRWRegistrationResult::Registered);

        Registry copy(original);
        // Two creators, one local and one agent, exist after the copy, not four: the copy refers
        // to the same objects. The changes made next therefore have to affect only the copy's own
        // maps.
        EXPECT_EQ(XRWTest::InstanceCounter<CreatorTag>::live(), creatorsBefore + 2);
        EXPECT_EQ(copy.addLocalCreator("b", localCreator("b")), XRWRegistrationResult::Registered);
        EXPECT_TRUE(copy.removeLocalCreator("a"));
        EXPECT_TRUE(copy.removeAgentParameter("a"));
        EXPECT_EQ(copy.replaceAgentCreator("a", agentCreator("replaced")),
                  XRWRegistrationResult::Replaced);

        EXPECT_EQ(original.localCreatorNames(), (Names{"a"}));
        EXPECT_EQ(original.agentParameterNames(), (Names{"a"}));
        EXPECT_EQ(labelOf(original.getLocal(Provider(), "a")), "a");
        EXPECT_EQ(labelOf(original.getAgent(XRWEID(), Provider(), "a")), "a+");
        // No "+" here, in contrast to the original one line above: the copy's parameter "a" was
        // removed, so its lookup goes through createAgent. The original still has its parameter
        // and gives "a+".
        EXPECT_EQ(labelOf(copy.getAgent(XRWEID(), Provider(), "a")), "replaced");

        Registry assigned;
        ASSERT_EQ(assigned.addLocalCreator("z", localCreator("z")),
                  XRWRegistrationResult::Registered);
        // Assignment replaces the previous contents and does not merge them, so "z" is missing
        // from the listing below.
        assigned = original;
        EXPECT_EQ(assigned.localCreatorNames(), (Names{"a"}));
        EXPECT_EQ(assigned.agentCreatorNames(), (Names{"a"}));
        EXPECT_EQ(assigned.agentParameterNames(), (Names{"a"}));
        EXPECT_TRUE(assigned.removeLocalCreator("a"));
        EXPECT_EQ(labelOf(original.getLocal(Provider(), "a")), "a");
    }
    // Destroying the registries released every creator.
    EXPECT_EQ(XRWTest::InstanceCounter<CreatorTag>::live(), creatorsBefore);
}

} // namespace
} // namespace XRWFactoryTest
