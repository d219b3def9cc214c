// SPDX-License-Identifier: Apache-2.0
// Concrete request objects of both modifier instantiations, and the handler and connection
// objects that the request tests hand to them.
#pragma once

#include "tests/support/NullControl.h"
#include "tests/support/RecordingHandler.h"

#include "xrw/channel/XRWHaulConnector.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/request/XRWRequestModificatorImpl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWRequestContextPrototype.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace XRWTest {

using Context = XRW::XRWRequestContextPrototype;

// A connection that serves every environment in-process.
class TestConnection : public XRW::XRWConnectionPrototype {
public:
    bool isLocal(const XRW::XRWEID&) const override { return true; }

private:
    ~TestConnection() override = default;
};

// A concrete haul control with trivial operations; the context, the progress handler and
// the number of getThis calls are visible to the test.
class TestControl : public NullControl {
public:
    TestControl() = default;
    TestControl(const TestControl&) = default;
    TestControl& operator=(const TestControl&) = default;

    boost::intrusive_ptr<Context> context() const { return getContext(); }
    using XRW::XRWRequestLocal::getProgressHandler;

    int getThisCalls = 0;

protected:
    XRW::XRWHaulControl* getThis() override {
        ++getThisCalls;
        return this;
    }
};

// An in-process endpoint: the abstract endpoint class (which supplies getThis) joined with
// the local modifier (which supplies the options and transactions).
class TestLocalEndpoint
    : public XRW::XRWHaulSerializerPrototype,
      public XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype> {
public:
    TestLocalEndpoint()
        : XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>(
              boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>()) {}

    int create() override { return 0; }
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }

    boost::intrusive_ptr<Context> context() const { return getContext(); }
    using XRW::XRWRequestLocal::getProgressHandler;

private:
    ~TestLocalEndpoint() override = default;
};

// An endpoint on the generic implementation alone, with transactions of its own: every
// option, the remote ones included, records into the request base's own context.
class TestGenericEndpoint
    : public XRW::XRWHaulSerializerPrototype,
      public XRW::XRWRequestModificatorImpl<XRW::XRWHaulSerializerBasePrototype> {
public:
    int beginTransaction() override {
        ++transactionsBegun;
        return 0;
    }
    int endTransaction(boost::intrusive_ptr<XRW::XRWRequestHandlerPrototype>) override {
        ++transactionsEnded;
        return 0;
    }
    int create() override { return 0; }
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }

    boost::intrusive_ptr<Context> context() const { return getContext(); }

    int transactionsBegun = 0;
    int transactionsEnded = 0;

private:
    ~TestGenericEndpoint() override = default;
};

} // namespace XRWTest
