// SPDX-License-Identifier: Apache-2.0
// Lookup cost of the creator registry for 10 to 100000 registered names.
#include "xrw/factory/XRWFunctionalMultiplexer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using Control = boost::shared_ptr<XRW::XRWHaulControl>;
using Registry = XRW::XRWFunctionalMultiplexer<Control>;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

// A connection that never serves anything in-process, so get() takes the agent side.
class RemoteConnection : public XRW::XRWConnectionPrototype {
public:
    bool isLocal(const XRWEID&) const override { return false; }
};

class RemoteProvider : public XRWAccessProviderPrototype {
public:
    boost::intrusive_ptr<XRW::XRWConnectionPrototype> getConnection() override {
        return m_connection;
    }

private:
    boost::intrusive_ptr<XRW::XRWConnectionPrototype> m_connection{new RemoteConnection};
};

// A registry with `count` names, each with a trivial local and agent creator (they return
// an empty handle, so the figure is the lookup's own cost), and the names the lookups walk
// through in turn: all of them in a random order (every lookup goes down a different path
// of the tree, mostly out of cache for the large sizes), or only `hot` of them (the paths
// stay in cache, as for a caller that asks for the same few creators again and again).
struct Setup {
    Registry registry;
    std::vector<std::string> names;
};

Setup makeSetup(int count, std::size_t hot) {
    Setup setup;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "creator-%08d", i);
        setup.names.push_back(name);
        (void)setup.registry.addLocalCreator(name, [](Provider) { return Control(); });
        (void)setup.registry.addAgentCreator(name,
                                             [](const XRWEID&, Provider) { return Control(); });
    }
    std::shuffle(setup.names.begin(), setup.names.end(), std::mt19937(12345));
    if (hot != 0 && hot < setup.names.size()) {
        setup.names.resize(hot);
    }
    return setup;
}

enum class Lookup { GetLocalSide, GetAgentSide, GetLocal, GetAgent };

void runLookups(benchmark::State& state, Lookup lookup, std::size_t hot = 0) {
    const Setup setup = makeSetup(static_cast<int>(state.range(0)), hot);
    const Provider remote(new RemoteProvider);
    const XRWEID eid;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& name = setup.names[next];
        next = next + 1 == setup.names.size() ? 0 : next + 1;
        Control product;
        switch (lookup) {
        case Lookup::GetLocalSide:
            product = setup.registry.get(eid, Provider(), name);
            break;
        case Lookup::GetAgentSide:
            product = setup.registry.get(eid, remote, name);
            break;
        case Lookup::GetLocal:
            product = setup.registry.getLocal(Provider(), name);
            break;
        case Lookup::GetAgent:
            product = setup.registry.getAgent(eid, remote, name);
            break;
        }
        benchmark::DoNotOptimize(product);
    }
    state.SetComplexityN(state.range(0));
}

// get() with an empty provider: local side, no connection asked.
void BM_GetLocalSide(benchmark::State& state) {
    runLookups(state, Lookup::GetLocalSide);
}
// get() with a provider whose connection serves the EID remotely: agent side.
void BM_GetAgentSide(benchmark::State& state) {
    runLookups(state, Lookup::GetAgentSide);
}
void BM_GetLocal(benchmark::State& state) {
    runLookups(state, Lookup::GetLocal);
}
void BM_GetAgent(benchmark::State& state) {
    runLookups(state, Lookup::GetAgent);
}
// The same with 8 names asked in turn.
void BM_GetLocalSideHot(benchmark::State& state) {
    runLookups(state, Lookup::GetLocalSide, 8);
}
void BM_GetAgentSideHot(benchmark::State& state) {
    runLookups(state, Lookup::GetAgentSide, 8);
}

// Baseline: the same names and creators in a plain std::map, found and called by hand.
void runStdMapLookups(benchmark::State& state, std::size_t hot) {
    const Setup setup = makeSetup(static_cast<int>(state.range(0)), hot);
    std::map<std::string, boost::shared_ptr<XRW::XRWLocalCreator<Control>>> creators;
    for (int i = 0; i < state.range(0); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "creator-%08d", i);
        creators.emplace(name, XRW::makeLocalCreator<Control>([](Provider) { return Control(); }));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& name = setup.names[next];
        next = next + 1 == setup.names.size() ? 0 : next + 1;
        Control product;
        auto found = creators.find(name);
        if (found != creators.end()) {
            product = found->second->createLocal(Provider());
        }
        benchmark::DoNotOptimize(product);
    }
    state.SetComplexityN(state.range(0));
}

void BM_StdMapLookup(benchmark::State& state) {
    runStdMapLookups(state, 0);
}
void BM_StdMapLookupHot(benchmark::State& state) {
    runStdMapLookups(state, 8);
}

BENCHMARK(BM_GetLocalSide)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_GetAgentSide)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_GetLocal)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_GetAgent)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_GetLocalSideHot)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_GetAgentSideHot)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_StdMapLookup)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_StdMapLookupHot)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);

} // namespace

BENCHMARK_MAIN();
