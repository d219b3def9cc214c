// SPDX-License-Identifier: Apache-2.0
// The cost of making and dropping one local channel, and of copying endpoint handles, each
// next to what the same work costs by hand: a raw socket pair with two closes, and
// std::shared_ptr copies.
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnectorLocal.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using boost::intrusive_ptr;

// An in-process source endpoint with the base's own create, init and finish.
class PlainSerializer : public XRW::XRWHaulSerializerPrototype,
                        public XRW::XRWHaulSerializerBaseLocalPrototype {
public:
    PlainSerializer() = default;

protected:
    ~PlainSerializer() override = default;
};

// connect() on a local connector, then the channel's last reference dropped: one socket
// pair made, two ends attached, two handles closed.
void BM_ConnectTeardown(benchmark::State& state) {
    XRW::XRWHaulConnectorLocal connector{
        boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype>()};
    for (auto _ : state) {
        boost::intrusive_ptr<XRW::XRWChannelPrototype> channel =
            connector.connect(boost::shared_ptr<XRW::XRWHaulConnector>());
        if (!channel) {
            state.SkipWithError("connect failed");
            break;
        }
        benchmark::DoNotOptimize(channel.get());
        channel.reset();
    }
}

// The same by hand: socketpair and two closes.
void BM_SocketPairClose(benchmark::State& state) {
    for (auto _ : state) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        benchmark::DoNotOptimize(pair);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// One handle shared by every thread, as a haul's endpoints are shared by the control, its
// connectors and the threads that move the data: each copy takes and drops one reference
// on the same count.
boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>& sharedEndpoint() {
    static boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> endpoint(new PlainSerializer());
    return endpoint;
}

std::shared_ptr<int>& sharedBaseline() {
    static std::shared_ptr<int> object = std::make_shared<int>(0);
    return object;
}

// Copying an endpoint handle (intrusive_ptr through the virtual reference-count base).
void BM_CopyEndpointHandle(benchmark::State& state) {
    const boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>& handle = sharedEndpoint();
    for (auto _ : state) {
        boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> copy(handle);
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// Copying a std::shared_ptr: the standard library's shared count.
void BM_CopySharedPtr(benchmark::State& state) {
    const std::shared_ptr<int>& handle = sharedBaseline();
    for (auto _ : state) {
        std::shared_ptr<int> copy(handle);
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConnectTeardown);
BENCHMARK(BM_SocketPairClose);
BENCHMARK(BM_CopyEndpointHandle)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CopySharedPtr)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
