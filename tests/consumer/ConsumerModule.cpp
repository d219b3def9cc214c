// SPDX-License-Identifier: Apache-2.0
// A module written outside the project: a Backup haul named "consumer" on the library's
// streaming haul. Its source sends a known pattern far larger than the channel's buffer, its
// sink checks every byte; the library runs the two on their threads. Registered for as long
// as the module is loaded.
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamHaulControl.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <cstdint>
#include <vector>

namespace {

using namespace XRW;

const std::uint64_t streamSize = 8u << 20; // 8 MiB: beyond what the channel holds
// streamSize must be a multiple of this, because send() writes whole blocks: 8388608 is 128 blocks
// of 65536. A size of 100000 would send 131072 bytes and complete() would refuse it.
const std::size_t blockSize = 64 * 1024;

// 251 does not divide the block size: 65536 % 251 is 25, so the second block starts with 25 where
// the first starts with 0. No two of the 128 blocks are alike, and a swapped or repeated one is
// noticed.
char patternAt(std::uint64_t offset) {
    return static_cast<char>(offset % 251);
}

class ConsumerSource : public XRWStreamSerializerLocal {
public:
    std::uint64_t expectedSize() const override { return streamSize; }

    // Returns 0 once the whole pattern is written, or -1 with the error message set.
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        std::vector<char> block(blockSize);
        for (std::uint64_t sent = 0; sent < streamSize; sent += block.size()) {
            // Checked between blocks, so at most one more block is written after a cancel arrives.
            if (context.isCancelled()) {
                setErrorMessage("consumer: %s", context.cancellation()->text().c_str());
                return -1;
            }
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = patternAt(sent + i);
            }
            if (out.write(block.data(), block.size()) != 0) {
                setErrorMessage("consumer: the data channel failed");
                return -1;
            }
        }
        return 0;
    }

protected:
    // Protected, so nothing outside can delete the object directly or put it on the stack; its
    // lifetime goes through the intrusive reference count.
    ~ConsumerSource() override = default;
};

class ConsumerSink : public XRWStreamDeserializerLocal {
public:
    // Checks the stream as it arrives, in pieces of whatever length each read yields. It does not
    // judge the total length, which is left to complete().
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override {
        std::vector<char> block(blockSize);
        // Starts the positions at 0 again in case the same object receives twice.
        m_received = 0;
        for (;;) {
            unsigned long got = 0;
            if (in.blockedRead(block.data(), block.size(), &got) != 0) {
                setErrorMessage("consumer: the data channel failed");
                return -1;
            }
            // A successful read of zero bytes marks the end of the stream, including one that
            // ended too early.
            if (got == 0) {
                return 0;
            }
            for (unsigned long i = 0; i < got; ++i) {
                if (block[i] != patternAt(m_received + i)) {
                    setErrorMessage("consumer: byte %llu arrived changed",
                                    static_cast<unsigned long long>(m_received + i));
                    return -1;
                }
            }
            // Advanced only after the comparison, which uses it as the position of block[0], and
            // before the report, so that the last report covers every byte received.
            m_received += got;
            context.reportProgress(m_received, context.expectedSize());
        }
    }

    // Catches what receive() accepts: a stream whose bytes are all right but which is too short or
    // too long.
    int complete(XRWStreamContext&) override {
        if (m_received != streamSize) {
            setErrorMessage("consumer: %llu of %llu bytes arrived",
                            static_cast<unsigned long long>(m_received),
                            static_cast<unsigned long long>(streamSize));
            return -1;
        }
        return 0;
    }

protected:
    ~ConsumerSink() override = default;

private:
    std::uint64_t m_received = 0;
};

// Gets both ends from the kit by name instead of constructing them, so it depends on the
// serializer and deserializer registered below under the same "consumer".
class ConsumerControl : public XRWStreamHaulControl {
protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        return XRWFunctionality<XRWHaulControlFactory>::kit().getBackupSerializerLocal(
            getAccessProvider(), "consumer");
    }
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return XRWFunctionality<XRWHaulControlFactory>::kit().getBackupDeserializerLocal(
            getAccessProvider(), "consumer");
    }
};

// Its one static instance is built when the module is loaded and destroyed when it is unloaded;
// the scope member ties the three registrations to that span.
struct Registration {
    XRWScopedRegistration scope;
    Registration() {
        XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
        // Each creator ignores the access provider and builds a new object per call, so no two
        // runs share a control or a sink's byte count.
        scope.addLocalCreator(kit.getBackupControlMultiplexer(), "consumer",
                              [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::shared_ptr<XRWHaulControl>(new ConsumerControl());
                              });
        scope.addLocalCreator(kit.getBackupSerializerMultiplexer(), "consumer",
                              [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                      new ConsumerSource());
                              });
        scope.addLocalCreator(kit.getBackupDeserializerMultiplexer(), "consumer",
                              [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                                      new ConsumerSink());
                              });
    }
} const registration;

} // namespace
