// SPDX-License-Identifier: Apache-2.0
// The registry's three lookups: side choice, no fallback, agent parameters, exact names,
// empty results and exceptions.
#include "tests/factory/FactoryTestProducts.h"

#include "xrw/factory/XRWFunctionalMultiplexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace XRWFactoryTest {
namespace {

using ::testing::ElementsAre;

using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using XRW::XRWRegistrationResult;
using Control = boost::shared_ptr<XRW::XRWHaulControl>;
using Registry = XRW::XRWFunctionalMultiplexer<Control>;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

// Drives registries of Control products through getLocal, getAgent and get, and tells from the
// label on each product which creator made it. A test registers labelled creators, passes in a
// provider with a scripted connection, then compares labels, call counts and reference counts. get
// picks the side by asking the provider for its connection and the connection about the EID, while
// getLocal and getAgent have the side fixed by the call. Most tests use the fixture's registry; a
// test that needs different contents builds its own.
const char* const kEidText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// An agent creator that records which of its operations ran and what string it was given,
// and writes into that string, so a test can see whether the string is fresh each time.
class RecordingAgentCreator : public XRW::XRWAgentCreator<Control> {
public:
    // The product's label names the operation that ran. The connection's reference count is not
    // measured here, so Made keeps its default of -1.
    Control createAgent(const XRWEID& eid, Provider provider) override {
        ++m_agentCalls;
        return Products<Control>::make(Made{"createAgent", provider.get(), eid.toString()});
    }
    Control createAgentWith(const XRWEID& eid, Provider provider, std::string& parameter) override {
        ++m_agentWithCalls;
        // The value must be saved before the next line overwrites it, or the test would see the
        // creator's own text instead of what the registry passed in.
        m_parametersSeen.push_back(parameter);
        parameter = "left by the creator";
        return Products<Control>::make(Made{"createAgentWith", provider.get(), eid.toString()});
    }

    // Public so that a test can read them through the handle it keeps after registering the
    // creator.
    int m_agentCalls = 0;
    int m_agentWithCalls = 0;
    std::vector<std::string> m_parametersSeen;
};

// The test framework builds a new fixture object for each test, so registrations from one test are
// not seen by the next.
class FunctionalMultiplexerTest : public ::testing::Test {
protected:
    // Puts a creator on both sides under one name, with different labels, so a lookup by that name
    // succeeds either way and the label reveals the side. A failed ASSERT leaves this helper but
    // not the test that called it.
    void addBoth(const std::string& name) {
        ASSERT_EQ(m_registry.addLocalCreator(name, localMaker<Control>("local")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(m_registry.addAgentCreator(name, agentMaker<Control>("agent")),
                  XRWRegistrationResult::Registered);
    }

    Registry m_registry;
    XRWEID m_eid = makeEid(kEidText);
};

// Each row adds one step to the decision. With no provider nothing is asked; with no connection
// the provider is asked once; with a connection isLocal is asked once as well, and only its false
// answer leads to the agent side.
TEST_F(FunctionalMultiplexerTest, GetChoosesTheSideFromProviderConnectionAndEidInThatOrder) {
    struct Case {
        const char* what;
        bool hasProvider;
        ProviderMode mode;
        const char* side;
        // Both counts are for a single get on a new provider.
        int getConnectionCalls;
        int isLocalCalls;
    };
    const Case cases[] = {
        {"empty provider", false, ProviderMode::NoConnection, "local", 0, 0},
        {"provider without connection", true, ProviderMode::NoConnection, "local", 1, 0},
        {"connection serves the EID in-process", true, ProviderMode::LocalConnection, "local", 1,
         1},
        {"connection does not serve the EID", true, ProviderMode::RemoteConnection, "agent", 1, 1},
    };
    addBoth("n");
    for (const Case& c : cases) {
        // The EID only matters when a connection is asked; the zero EID and another one
        // must give the same side otherwise.
        for (const XRWEID& eid : {XRWEID(), m_eid}) {
            SCOPED_TRACE(std::string(c.what) + ", EID " + eid.toString());
            // A new provider for each EID starts its counters at zero. Without a provider the
            // row's mode is not used.
            boost::intrusive_ptr<TestProvider> provider =
                c.hasProvider ? makeProvider(c.mode) : nullptr;

            Control product = m_registry.get(eid, provider, "n");

            // ASSERT, because madeOf gives null for an empty handle and the next line dereferences
            // it.
            ASSERT_TRUE(product);
            const Made& made = *madeOf(product);
            EXPECT_EQ(made.label, c.side);
            EXPECT_EQ(made.provider, provider.get());
            // A local creator is not given the EID, so its Made holds an empty text. Comparing
            // against the EID on the agent side shows that the lookup passed it on unchanged.
            EXPECT_EQ(made.eid, std::string(c.side) == "agent" ? eid.toString() : std::string());
            if (provider) {
                EXPECT_EQ(provider->getConnectionCalls(), c.getConnectionCalls);
                // A provider without a connection has no object that could have counted isLocal
                // calls.
                if (provider->connection() != nullptr) {
                    EXPECT_EQ(provider->connection()->isLocalCalls(), c.isLocalCalls);
                    EXPECT_EQ(provider->connection()->lastEid(), eid);
                    // The lookup dropped its connection reference before the creator ran.
                    EXPECT_EQ(made.connectionRefs, 1);
                }
                // The product goes first, so that whatever it might hold is released. The one
                // reference left is the test's own handle; a registry that had kept the provider
                // would make it 2.
                product.reset();
                EXPECT_EQ(provider->refCount(), 1);
            }
        }
    }
}

// Each name has a creator on one side only. With "local only" and a remote connection, get chooses
// the agent side, finds no creator there and returns empty instead of using the local one.
TEST_F(FunctionalMultiplexerTest, ChosenSideWithoutCreatorGivesEmptyEvenWhenTheOtherSideHasOne) {
    ASSERT_EQ(m_registry.addLocalCreator("local only", localMaker<Control>("local")),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(m_registry.addAgentCreator("agent only", agentMaker<Control>("agent")),
              XRWRegistrationResult::Registered);
    struct Case {
        const char* name;
        bool hasProvider;
        ProviderMode mode;
        const char* expected; // label from get, "" for empty
    };
    const Case cases[] = {
        {"local only", false, ProviderMode::NoConnection, "local"},
        {"local only", true, ProviderMode::LocalConnection, "local"},
        {"local only", true, ProviderMode::RemoteConnection, ""},
        {"agent only", true, ProviderMode::RemoteConnection, "agent"},
        {"agent only", false, ProviderMode::NoConnection, ""},
        {"agent only", true, ProviderMode::NoConnection, ""},
        {"agent only", true, ProviderMode::LocalConnection, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / case expecting '" + c.expected + "'");
        boost::intrusive_ptr<TestProvider> provider =
            c.hasProvider ? makeProvider(c.mode) : nullptr;
        // labelOf turns an empty handle into an empty string, so one comparison covers both the
        // found and the missing cases.
        EXPECT_EQ(labelOf(m_registry.get(m_eid, provider, c.name)), c.expected);
    }
    // The direct lookups keep to their own side as well, even though the other side has a creator
    // under the same name.
    EXPECT_FALSE(m_registry.getAgent(m_eid, Provider(), "local only"));
    EXPECT_FALSE(m_registry.getLocal(Provider(), "agent only"));
}

// An agent parameter selects which operation of an agent creator is called; with no creator of
// that name it makes nothing. The unrelated name keeps both creator maps filled, so the miss is
// due to the name and not to an empty registry.
TEST_F(FunctionalMultiplexerTest, NameOnlyInAgentParametersGivesNothing) {
    addBoth("other");
    ASSERT_EQ(m_registry.addAgentParameter("parameter only", "value"),
              XRWRegistrationResult::Registered);
    boost::intrusive_ptr<TestProvider> remote = makeProvider(ProviderMode::RemoteConnection);

    EXPECT_FALSE(m_registry.getLocal(remote, "parameter only"));
    EXPECT_FALSE(m_registry.getAgent(m_eid, remote, "parameter only"));
    EXPECT_FALSE(m_registry.get(m_eid, remote, "parameter only"));
    // The empty provider sends get to the local side, while the remote one above sent it to the
    // agent side, so both paths are tried.
    EXPECT_FALSE(m_registry.get(m_eid, Provider(), "parameter only"));
}

TEST_F(FunctionalMultiplexerTest, CreateAgentWithReceivesAFreshEmptyStringWhateverIsStored) {
    // The empty value is tried as well because the presence of an entry decides, not its content:
    // both rounds must end in createAgentWith.
    for (const std::string& stored : {std::string("stored value"), std::string()}) {
        SCOPED_TRACE("stored '" + stored + "'");
        // A registry for each round, since both rounds register the same names.
        Registry registry;
        // One creator serves both names, and the test keeps its handle to read the counters
        // afterwards. Only "with" also gets a parameter, so any difference between the two names
        // comes from that entry.
        boost::shared_ptr<RecordingAgentCreator> creator(new RecordingAgentCreator);
        ASSERT_EQ(registry.addAgentCreator("with", creator), XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addAgentCreator("plain", creator), XRWRegistrationResult::Registered);
        ASSERT_EQ(registry.addAgentParameter("with", stored), XRWRegistrationResult::Registered);
        boost::intrusive_ptr<TestProvider> remote = makeProvider(ProviderMode::RemoteConnection);

        EXPECT_EQ(labelOf(registry.getAgent(m_eid, remote, "with")), "createAgentWith");
        EXPECT_EQ(labelOf(registry.get(m_eid, remote, "with")), "createAgentWith");
        EXPECT_EQ(labelOf(registry.getAgent(m_eid, remote, "plain")), "createAgent");

        // Two lookups of "with", one by getAgent and one by get, and one lookup of "plain".
        EXPECT_EQ(creator->m_agentWithCalls, 2);
        EXPECT_EQ(creator->m_agentCalls, 1);
        // The second empty string is the telling one: had the string been reused, it would hold
        // "left by the creator" from the first call.
        EXPECT_THAT(creator->m_parametersSeen, ElementsAre("", ""));
        // What the creator wrote went nowhere: the entry still holds what was stored.
        EXPECT_TRUE(registry.removeAgentParameter("with", stored));
    }
}

TEST_F(FunctionalMultiplexerTest, NamesAreExactCaseSensitiveByteStrings) {
    // The last name needs its explicit length of 7 (four letters, a zero byte, two letters);
    // without it the constructor would stop at the zero byte and give "Back".
    const std::string registered[] = {"Backup", "backup", "", " Backup",
                                      std::string("Back\0up", 7)};
    for (const std::string& name : registered) {
        // The label repeats the name, so a lookup that matched the wrong entry would show it. The
        // brackets give the empty name the label "[]", which differs from the empty label of a
        // missing product.
        ASSERT_EQ(m_registry.addLocalCreator(name, localMaker<Control>("[" + name + "]")),
                  XRWRegistrationResult::Registered);
        ASSERT_EQ(m_registry.addAgentCreator(name, agentMaker<Control>("[" + name + "]")),
                  XRWRegistrationResult::Registered);
    }
    for (const std::string& name : registered) {
        SCOPED_TRACE("registered [" + name + "]");
        EXPECT_EQ(labelOf(m_registry.getLocal(Provider(), name)), "[" + name + "]");
        EXPECT_EQ(labelOf(m_registry.getAgent(m_eid, Provider(), name)), "[" + name + "]");
        // An empty provider leads to the local side. Both sides carry the same label here, so this
        // checks the name and not the side.
        EXPECT_EQ(labelOf(m_registry.get(m_eid, Provider(), name)), "[" + name + "]");
    }
    // Near misses of the registered names: other case, extra space or tab, a prefix, a suffix, and
    // zero bytes. "Back" is what the name with the inner zero byte would become if it were read as
    // a C string.
    const std::string unregistered[] = {
        "BACKUP",  "Backup ", "Back", "Backupx", std::string("\0", 1), std::string("Back\0up\0", 8),
        "\tBackup"};
    for (const std::string& name : unregistered) {
        SCOPED_TRACE("unregistered [" + name + "]");
        EXPECT_FALSE(m_registry.getLocal(Provider(), name));
        EXPECT_FALSE(m_registry.getAgent(m_eid, Provider(), name));
        EXPECT_FALSE(m_registry.get(m_eid, Provider(), name));
    }
    // The fixture's registry has an entry for the empty name by now, so a separate one is needed
    // to show that an empty name is an ordinary miss when nobody registered it.
    Registry withoutEmptyName;
    ASSERT_EQ(withoutEmptyName.addLocalCreator("x", localMaker<Control>("x")),
              XRWRegistrationResult::Registered);
    EXPECT_FALSE(withoutEmptyName.getLocal(Provider(), ""));
}

TEST_F(FunctionalMultiplexerTest, CreatorReturningEmptyGivesEmpty) {
    // Counts the creators' runs, because a missing name also gives an empty handle and the result
    // alone could not tell the two apart.
    int calls = 0;
    ASSERT_EQ(m_registry.addLocalCreator("empty",
                                         [&calls](Provider) {
                                             ++calls;
                                             return Control();
                                         }),
              XRWRegistrationResult::Registered);
    ASSERT_EQ(m_registry.addAgentCreator("empty",
                                         [&calls](const XRWEID&, Provider) {
                                             ++calls;
                                             return Control();
                                         }),
              XRWRegistrationResult::Registered);
    boost::intrusive_ptr<TestProvider> remote = makeProvider(ProviderMode::RemoteConnection);

    EXPECT_FALSE(m_registry.getLocal(Provider(), "empty"));
    EXPECT_FALSE(m_registry.getAgent(m_eid, remote, "empty"));
    EXPECT_FALSE(m_registry.get(m_eid, Provider(), "empty"));
    EXPECT_FALSE(m_registry.get(m_eid, remote, "empty"));
    // One run for each lookup: getLocal, getAgent, get on the local side and get on the agent
    // side.
    EXPECT_EQ(calls, 4);
}

TEST_F(FunctionalMultiplexerTest,
       ExceptionsFromCreatorsAndProvidersReachTheCallerAndChangeNothing) {
    // The creators capture this flag by reference, so clearing it later changes the behaviour of
    // the entries already registered.
    std::atomic<bool> fail{true};
    ASSERT_EQ(m_registry.addLocalCreator(
                  "n",
                  [&fail](Provider provider) {
                      if (fail) {
                          throw std::runtime_error("local creator failed");
                      }
                      return Products<Control>::make(Made{"local", provider.get()});
                  }),
              XRWRegistrationResult::Registered);
    auto agent = [&fail](const XRWEID&, Provider provider) {
        if (fail) {
            throw std::runtime_error("createAgent failed");
        }
        return Products<Control>::make(Made{"agent", provider.get()});
    };
    auto agentWith = [&fail](const XRWEID&, Provider provider, std::string&) {
        if (fail) {
            throw std::runtime_error("createAgentWith failed");
        }
        return Products<Control>::make(Made{"agentWith", provider.get()});
    };
    // "w" is called through createAgentWith, "n" through createAgent.
    ASSERT_EQ(m_registry.addAgentCreator("n", agent, agentWith), XRWRegistrationResult::Registered);
    // Both names get both callables. They differ only in the parameter stored next for "w", so the
    // exception's message shows which operation was chosen.
    ASSERT_EQ(m_registry.addAgentCreator("w", agent, agentWith), XRWRegistrationResult::Registered);
    ASSERT_EQ(m_registry.addAgentParameter("w", "p"), XRWRegistrationResult::Registered);

    struct Case {
        const char* what;
        ProviderMode mode;
        const char* name;
        int lookup; // 0 getLocal, 1 getAgent, 2 get
        const char* message;
    };
    // Each place that can throw has its own message, so a match proves where the exception came
    // from and that it arrived unchanged.
    const Case cases[] = {
        {"local creator throws", ProviderMode::NoConnection, "n", 0, "local creator failed"},
        {"createAgent throws", ProviderMode::NoConnection, "n", 1, "createAgent failed"},
        {"createAgentWith throws", ProviderMode::NoConnection, "w", 1, "createAgentWith failed"},
        {"local creator throws, chosen by get", ProviderMode::LocalConnection, "n", 2,
         "local creator failed"},
        {"getConnection throws", ProviderMode::FailingProvider, "n", 2, "getConnection failed"},
        {"isLocal throws", ProviderMode::FailingConnection, "n", 2, "isLocal failed"},
    };
    // Taken before the first failure and compared after each one, so an entry lost or added by a
    // failing lookup is noticed at the case that caused it.
    const std::vector<std::string> localNames = m_registry.localCreatorNames();
    const std::vector<std::string> agentNames = m_registry.agentCreatorNames();
    const std::vector<std::string> parameterNames = m_registry.agentParameterNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boost::intrusive_ptr<TestProvider> provider = makeProvider(c.mode);
        try {
            switch (c.lookup) {
            case 0:
                m_registry.getLocal(provider, c.name);
                break;
            case 1:
                m_registry.getAgent(m_eid, provider, c.name);
                break;
            default:
                m_registry.get(m_eid, provider, c.name);
                break;
            }
            // Reached only when the lookup returned normally.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Every reference taken on the way was released.
        EXPECT_EQ(provider->refCount(), 1);
        // The one remaining connection reference is the provider's own.
        if (provider->connection() != nullptr) {
            EXPECT_EQ(provider->connection()->refCount(), 1);
        }
        EXPECT_EQ(m_registry.localCreatorNames(), localNames);
        EXPECT_EQ(m_registry.agentCreatorNames(), agentNames);
        EXPECT_EQ(m_registry.agentParameterNames(), parameterNames);
    }
    // The same entries must now succeed without being registered again, and "w" must still go
    // through createAgentWith, which shows that its parameter survived too.
    fail = false;
    EXPECT_EQ(labelOf(m_registry.getLocal(Provider(), "n")), "local");
    EXPECT_EQ(labelOf(m_registry.getAgent(m_eid, Provider(), "n")), "agent");
    EXPECT_EQ(labelOf(m_registry.getAgent(m_eid, Provider(), "w")), "agentWith");
}

} // namespace
} // namespace XRWFactoryTest
