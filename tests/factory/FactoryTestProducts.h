// SPDX-License-Identifier: Apache-2.0
// Test fixture for the registry tests: products that tell which creator made them, and
// access providers whose side decision and failures are scripted.
#pragma once

#include "tests/support/NullControl.h"

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/factory/XRWRegistrationResult.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWEID.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace XRWFactoryTest {

// The names the factory tests write unqualified.
using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using XRW::XRWRegistrationResult;
using Control = boost::shared_ptr<XRW::XRWHaulControl>;
using Serializer = boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>;

// What a creator saw when it made a product: its label, the provider and EID it was given.
struct Made {
    explicit Made(std::string label_ = std::string(), const void* provider_ = nullptr,
                  std::string eid_ = std::string(), int connectionRefs_ = -1)
        : label(std::move(label_))
        , provider(provider_)
        , eid(std::move(eid_))
        , connectionRefs(connectionRefs_) {}

    std::string label;
    const void* provider;
    std::string eid; // the EID's text; empty for products of local creators
    // The reference count of the provider's connection while the creator ran (a
    // TestProvider's only), or -1 when there was none.
    int connectionRefs;
};

// The common base of the three test products, so a test can read Made from any of them.
class Labelled {
public:
    explicit Labelled(Made made)
        : m_made(std::move(made)) {}
    virtual ~Labelled() = default;
    const Made& made() const { return m_made; }

private:
    Made m_made;
};

class TestControl : public XRWTest::NullControl, public Labelled {
public:
    explicit TestControl(Made made)
        : Labelled(std::move(made)) {}
};

// An endpoint of role Role that does nothing but carry its Made.
template <class Role>
class TestEndpoint : public Role,
                     public XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>,
                     public Labelled {
public:
    explicit TestEndpoint(Made made)
        : XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>(
              boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>())
        , Labelled(std::move(made)) {}

    int create() override { return 0; }
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }

protected:
    ~TestEndpoint() override = default;
};

using TestSerializer = TestEndpoint<XRW::XRWHaulSerializerPrototype>;
using TestDeserializer = TestEndpoint<XRW::XRWHaulDeserializerPrototype>;

// make(): a new product of handle type T carrying `made`. made(): the Made of a product,
// or null for an empty handle.
template <class T> struct Products;

template <> struct Products<boost::shared_ptr<XRW::XRWHaulControl>> {
    static boost::shared_ptr<XRW::XRWHaulControl> make(Made made) {
        return boost::shared_ptr<XRW::XRWHaulControl>(new TestControl(std::move(made)));
    }
};
template <> struct Products<boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>> {
    static boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> make(Made made) {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
            new TestSerializer(std::move(made)));
    }
};
template <> struct Products<boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>> {
    static boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> make(Made made) {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
            new TestDeserializer(std::move(made)));
    }
};

template <class T> const Made* madeOf(const T& product) {
    const Labelled* labelled = dynamic_cast<const Labelled*>(product.get());
    return labelled == nullptr ? nullptr : &labelled->made();
}

// The label of a product, or "" for an empty handle.
template <class T> std::string labelOf(const T& product) {
    const Made* made = madeOf(product);
    return made == nullptr ? std::string() : made->label;
}

// The exception the scripted providers and connections throw.
class ProviderFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connection whose isLocal answers `local`, or throws ProviderFailure when `fails`.
// Counts its calls and keeps the last EID asked about. Safe to call from many threads.
class TestConnection : public XRW::XRWConnectionPrototype {
public:
    TestConnection(bool local, bool fails)
        : m_local(local)
        , m_fails(fails) {}

    bool isLocal(const XRW::XRWEID& eid) const override;

    int isLocalCalls() const { return m_isLocalCalls.load(); }
    XRW::XRWEID lastEid() const;

protected:
    ~TestConnection() override = default;

private:
    bool m_local;
    bool m_fails;
    mutable std::atomic<int> m_isLocalCalls{0};
    mutable std::mutex m_mutex;
    mutable XRW::XRWEID m_lastEid;
};

// How a TestProvider behaves when asked for its connection.
enum class ProviderMode {
    NoConnection,     // getConnection gives an empty handle
    LocalConnection,  // a connection whose isLocal is true
    RemoteConnection, // a connection whose isLocal is false
    FailingProvider,  // getConnection throws ProviderFailure
    FailingConnection // isLocal throws ProviderFailure
};

// An access provider that hands out its one connection (or none, or throws) as `mode`
// says, and counts getConnection calls. Safe to call from many threads.
class TestProvider : public XRW::XRWAccessProviderPrototype {
public:
    explicit TestProvider(ProviderMode mode);

    boost::intrusive_ptr<XRW::XRWConnectionPrototype> getConnection() override;

    int getConnectionCalls() const { return m_getConnectionCalls.load(); }
    // The connection it hands out; empty for NoConnection and FailingProvider.
    TestConnection* connection() const { return m_connection.get(); }

protected:
    ~TestProvider() override = default;

private:
    ProviderMode m_mode;
    boost::intrusive_ptr<TestConnection> m_connection;
    std::atomic<int> m_getConnectionCalls{0};
};

boost::intrusive_ptr<TestProvider> makeProvider(ProviderMode mode);

// The connectionRefs value of Made for a creator given `provider`.
int connectionRefsOf(const boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>& provider);

// Callables for creators: a product of type T labelled `label` that records the provider,
// the EID (agent forms) and the connection's reference count it was given.
template <class T> auto localMaker(std::string label) {
    return [label](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider) {
        return Products<T>::make(
            Made{label, provider.get(), std::string(), connectionRefsOf(provider)});
    };
}
template <class T> auto agentMaker(std::string label) {
    return [label](const XRW::XRWEID& eid,
                   boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider) {
        return Products<T>::make(
            Made{label, provider.get(), eid.toString(), connectionRefsOf(provider)});
    };
}

// A valid, non-zero EID made from `text` (see XRWGUIDBase for the form).
XRW::XRWEID makeEid(const char* text);

} // namespace XRWFactoryTest

#include "xrw/factory/XRWRegistrationResult.h"

#include <ostream>

namespace XRW {
// Prints registration results by name in assertion failures.
inline void PrintTo(XRWRegistrationResult result, std::ostream* out) {
    *out << toString(result);
}
} // namespace XRW
