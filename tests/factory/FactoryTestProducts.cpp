// SPDX-License-Identifier: Apache-2.0
// Test fixture: the scripted access providers and connections of the registry tests.
#include "tests/factory/FactoryTestProducts.h"

#include <gtest/gtest.h>

namespace XRWFactoryTest {

// Scripts the side decision of a lookup: a provider builds its connection, if its mode has one, in
// the constructor and hands out counted references to it, and the registry then asks that
// connection about an EID. Calls are counted before a scripted failure is thrown, so failed
// attempts show up too. Counters are atomic and the remembered EID is guarded by a mutex, because
// lookups may run on several threads.
bool TestConnection::isLocal(const XRW::XRWEID& eid) const {
    m_isLocalCalls.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastEid = eid;
    }
    if (m_fails) {
        throw ProviderFailure("isLocal failed");
    }
    return m_local;
}

XRW::XRWEID TestConnection::lastEid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastEid;
}

TestProvider::TestProvider(ProviderMode mode)
    : m_mode(mode) {
    switch (mode) {
    case ProviderMode::LocalConnection:
        m_connection = new TestConnection(true, false);
        break;
    case ProviderMode::RemoteConnection:
        m_connection = new TestConnection(false, false);
        break;
    case ProviderMode::FailingConnection:
        // The false answer here is not returned by isLocal, which throws before it reaches it.
        m_connection = new TestConnection(false, true);
        break;
    case ProviderMode::NoConnection:
    case ProviderMode::FailingProvider:
        break;
    }
}

boost::intrusive_ptr<XRW::XRWConnectionPrototype> TestProvider::getConnection() {
    m_getConnectionCalls.fetch_add(1);
    if (m_mode == ProviderMode::FailingProvider) {
        throw ProviderFailure("getConnection failed");
    }
    return m_connection;
}

boost::intrusive_ptr<TestProvider> makeProvider(ProviderMode mode) {
    return boost::intrusive_ptr<TestProvider>(new TestProvider(mode));
}

int connectionRefsOf(const boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>& provider) {
    // The cast gives null both for an empty handle and for another provider type, and both end as
    // -1.
    const TestProvider* testProvider = dynamic_cast<const TestProvider*>(provider.get());
    if (testProvider == nullptr || testProvider->connection() == nullptr) {
        return -1;
    }
    // Read through raw pointers, so the reading adds no reference of its own.
    return testProvider->connection()->refCount();
}

XRW::XRWEID makeEid(const char* text) {
    XRW::XRWEID eid;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

} // namespace XRWFactoryTest
