// SPDX-License-Identifier: Apache-2.0
// The cost of one XRWHaulControl::start with two endpoints that do nothing and no channel.
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"

#include <benchmark/benchmark.h>

namespace {

using boost::intrusive_ptr;
using boost::shared_ptr;

// An endpoint whose operations all succeed at once; it makes no connector unless asked.
template <class Role>
class IdleEndpoint : public Role,
                     public XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype> {
public:
    // The modificator base gets an empty access provider. The flag is kept for
    // createConnectorFromSelf(), the one place that reads it.
    explicit IdleEndpoint(bool withConnector)
        : XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>(
              boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>())
        , m_withConnector(withConnector) {}

    int create() override { return 0; }
    // Defined further down, since its body creates an IdleConnector and needs that class to be
    // complete.
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override;

private:
    // Being private, it rules out endpoints on the stack: they are made with new and go away when
    // the last intrusive_ptr lets go.
    ~IdleEndpoint() override = default;
    bool m_withConnector;
};

// Stands in for a real connector so that a run can pay for making and dropping connectors without
// a channel ever being opened.
class IdleConnector : public XRW::XRWHaulConnector {
public:
    using XRW::XRWHaulConnector::XRWHaulConnector;
    // Ignores the peer and returns a null channel, so no socket or other transport is part of the
    // measurement.
    boost::intrusive_ptr<XRW::XRWChannelPrototype>
    connect(boost::shared_ptr<XRW::XRWHaulConnector>) override {
        return boost::intrusive_ptr<XRW::XRWChannelPrototype>();
    }
};

template <class Role>
boost::shared_ptr<XRW::XRWHaulConnector> IdleEndpoint<Role>::createConnectorFromSelf() {
    if (!m_withConnector) {
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }
    // The connector is built from this endpoint. One body serves both roles, because `this`
    // converts to the base the inherited constructor takes.
    return boost::shared_ptr<XRW::XRWHaulConnector>(new IdleConnector(this));
}

// Supplies the idle endpoints for a run and passes its flag to both of them, so a run has either
// two connectors on offer or none.
class IdleControl : public XRW::XRWHaulControl {
public:
    explicit IdleControl(bool withConnectors)
        : m_withConnectors(withConnectors) {}

protected:
    // No data is moved, which leaves the run's own bookkeeping as the thing measured.
    int process() override { return 0; }
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        // Every call allocates a new endpoint, and the returned pointer takes its first reference.
        // This allocation is part of the measured cost, as it is in runByHand.
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
            new IdleEndpoint<XRW::XRWHaulSerializerPrototype>(m_withConnectors));
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
            new IdleEndpoint<XRW::XRWHaulDeserializerPrototype>(m_withConnectors));
    }
    XRW::XRWHaulControl* getThis() override { return this; }

private:
    bool m_withConnectors;
};

// The logger keeps its default threshold, so the run's level-4 lines are dropped before
// they are formatted, as in a deployment.
void runStart(benchmark::State& state, bool withConnectors) {
    // The control, the connection infos and the parameters are made once, outside the loop. The
    // same control is started again in each iteration, so its construction is not measured.
    IdleControl control(withConnectors);
    boost::shared_ptr<XRW::XRWConnectionInfo> src(new XRW::XRWConnectionInfo("tcp", "10.0.0.1", 1));
    boost::shared_ptr<XRW::XRWConnectionInfo> dst(new XRW::XRWConnectionInfo("tcp", "10.0.0.2", 2));
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> srcParams(
        new XRW::XRWHaulSerializerBaseParams());
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> dstParams(
        new XRW::XRWHaulSerializerBaseParams());
    for (auto _ : state) {
        int result = control.start(src, srcParams, dst, dstParams);
        // Keeps the compiler from dropping the result as unused.
        benchmark::DoNotOptimize(result);
    }
}

void BM_StartIdleEndpoints(benchmark::State& state) {
    runStart(state, false);
}
void BM_StartIdleEndpointsWithConnectors(benchmark::State& state) {
    runStart(state, true);
}

// Baseline: the same endpoints made and driven by hand, the work a caller would do without
// the run (make both, create, connectors, init with the other side's info, finish, drop),
// with no command, option or log line.
void runByHand(benchmark::State& state, bool withConnectors) {
    boost::shared_ptr<XRW::XRWConnectionInfo> src(new XRW::XRWConnectionInfo("tcp", "10.0.0.1", 1));
    boost::shared_ptr<XRW::XRWConnectionInfo> dst(new XRW::XRWConnectionInfo("tcp", "10.0.0.2", 2));
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> srcParams(
        new XRW::XRWHaulSerializerBaseParams());
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> dstParams(
        new XRW::XRWHaulSerializerBaseParams());
    for (auto _ : state) {
        // Both endpoints are made inside the loop and dropped at the end of its body, so
        // allocation and release are timed. Locals are destroyed in reverse order, so the
        // connectors go before the endpoints they were made from.
        boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> serializer(
            new IdleEndpoint<XRW::XRWHaulSerializerPrototype>(withConnectors));
        boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> deserializer(
            new IdleEndpoint<XRW::XRWHaulDeserializerPrototype>(withConnectors));
        // The bitwise | runs both calls whatever the first one returns, where || would skip the
        // second after a nonzero result. The combined result is 0 only if both returned 0.
        int result = serializer->create() | deserializer->create();
        // Empty when withConnectors is false. The connectors are made and dropped here but never
        // connected.
        boost::shared_ptr<XRW::XRWHaulConnector> serializerConnector =
            serializer->createConnectorFromSelf();
        boost::shared_ptr<XRW::XRWHaulConnector> deserializerConnector =
            deserializer->createConnectorFromSelf();
        // The infos are crossed and the parameters are not: the serializer gets the destination's
        // info with the source's parameters, and the deserializer the reverse.
        result |= serializer->init(dst, srcParams) | deserializer->init(src, dstParams);
        result |= serializer->finish() | deserializer->finish();
        benchmark::DoNotOptimize(result);
    }
}

void BM_StartByHand(benchmark::State& state) {
    runByHand(state, false);
}
void BM_StartByHandWithConnectors(benchmark::State& state) {
    runByHand(state, true);
}

BENCHMARK(BM_StartIdleEndpoints);
BENCHMARK(BM_StartIdleEndpointsWithConnectors);
BENCHMARK(BM_StartByHand);
BENCHMARK(BM_StartByHandWithConnectors);

} // namespace

BENCHMARK_MAIN();
