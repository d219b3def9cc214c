// SPDX-License-Identifier: Apache-2.0
// Lookups from many threads at once on the same registries, with shared providers.
#include "tests/factory/FactoryTestProducts.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace XRWFactoryTest {
namespace {

using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

TEST(ConcurrentLookupTest, ManyThreadsLookUpTheSameRegistriesAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 500;
    constexpr int kNames = 200;
    XRW::XRWHaulControlFactory& kit = XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit();
    // The creators below keep a reference to this counter. It is declared before scope and so
    // outlives it, which means the creators are unregistered before the counter disappears.
    std::atomic<int> made{0};

    // Registration happens before any lookup starts and is undone after they all end.
    XRW::XRWScopedRegistration scope;
    // Builds a creator for a label. The label pointer is copied into it, which is enough because a
    // string literal lives as long as the program.
    auto counted = [&made](const char* label) {
        return [&made, label](Provider provider) {
            // Relaxed order suffices: only the total matters, and it is read after the threads are
            // joined.
            made.fetch_add(1, std::memory_order_relaxed);
            return Products<Control>::make(Made(label, provider.get()));
        };
    };
    ASSERT_EQ(scope.addLocalCreator(kit.getBackupControlMultiplexer(), "c", counted("local")),
              XRWRegistrationResult::Registered);
    // Registered under the same name as the local creator, so the label of a product tells which
    // side a lookup chose.
    ASSERT_EQ(scope.addAgentCreator(
                  kit.getBackupControlMultiplexer(), "c",
                  [&made](const XRWEID&, Provider provider) {
                      made.fetch_add(1, std::memory_order_relaxed);
                      return Products<Control>::make(Made("agent", provider.get()));
                  },
                  [&made](const XRWEID&, Provider provider, std::string& parameter) {
                      made.fetch_add(1, std::memory_order_relaxed);
                      parameter = "scratch";
                      return Products<Control>::make(Made("agentWith", provider.get()));
                  }),
              XRWRegistrationResult::Registered);
    // With this parameter registered, agent lookups are expected to reach the second creator,
    // "agentWith", and not "agent".
    ASSERT_EQ(scope.addAgentParameter(kit.getBackupControlMultiplexer(), "c", "p"),
              XRWRegistrationResult::Registered);
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("serializer-" + std::to_string(i));
        ASSERT_EQ(scope.addLocalCreator(kit.getFileSerializerMultiplexer(), names.back(),
                                        localMaker<Serializer>(names.back())),
                  XRWRegistrationResult::Registered);
    }

    // The entries match expectedSide by index: only the provider with a remote connection leads to
    // the agent side.
    const Provider providers[] = {Provider(), makeProvider(ProviderMode::NoConnection),
                                  makeProvider(ProviderMode::LocalConnection),
                                  makeProvider(ProviderMode::RemoteConnection)};
    const char* const expectedSide[] = {"local", "local", "local", "agentWith"};
    const XRWEID eid = makeEid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // Workers count mismatches here and the test checks the total once, after they have ended.
    std::atomic<int> wrong{0};
    std::atomic<int> waiting{kThreads};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            // Start gate: each thread checks in and then waits until the count reaches 0, so that
            // all 16 begin looking up together.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                // Neighbouring threads use different providers in the same round: in round 2,
                // thread 3 takes index 1 and thread 4 index 2.
                const int which = (t + round) % 4;
                if (labelOf(kit.getBackupControl(eid, providers[which], "c")) !=
                    expectedSide[which]) {
                    wrong.fetch_add(1);
                }
                if (labelOf(kit.getBackupControlAgent(eid, providers[which], "c")) != "agentWith") {
                    wrong.fetch_add(1);
                }
                // Threads start 7 names apart and wrap around after 200: thread 15 in round 499
                // gets (105 + 499) % 200 = 4.
                const std::string& name = names[(t * 7 + round) % kNames];
                // The serializers have local creators only, so % 3 keeps the remote provider out
                // by mapping index 3 to 0.
                if (labelOf(kit.getFileSerializer(eid, providers[which % 3], name)) != name) {
                    wrong.fetch_add(1);
                }
                // A name that was not registered must give an empty product, whatever the
                // provider.
                if (kit.getFileSerializerLocal(providers[which], "absent") ||
                    kit.getBackupControlLocal(providers[which], "absent")) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // The workers refer to local variables of this test, so they must end before anything is
    // checked or destroyed.
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(wrong.load(), 0);
    // Each round makes two counted products, one for each backup control lookup that succeeds: 16
    // * 500 * 2 = 16000. The serializer creators do not touch this counter.
    EXPECT_EQ(made.load(), kThreads * kRounds * 2);
    for (const Provider& provider : providers) {
        if (provider) {
            // Only the array's handle is left, so neither the lookups nor their dropped products
            // kept or lost a reference.
            EXPECT_EQ(provider->refCount(), 1);
        }
    }
}

} // namespace
} // namespace XRWFactoryTest
