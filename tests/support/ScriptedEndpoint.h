// SPDX-License-Identifier: Apache-2.0
// Test fixture: endpoints that record every call made on them and fail or throw on command.
#pragma once

#include "tests/support/InstanceCounter.h"

#include "xrw/channel/XRWHaulConnector.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/request/XRWRequestModificatorLocal.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace XRWTest {

// What a scripted operation does when it is called.
struct Step {
    enum Kind {
        Succeed, // do the normal work; an operation with a code result returns `code`
        Fail,    // set `errorText` (when not empty) and return `code` or an empty handle
        Throw    // throw ScriptedException
    };
    Kind kind = Succeed;
    int code = 0;
    std::string errorText;

    static Step succeed(int code = 0) { return Step{Succeed, code, std::string()}; }
    static Step fail(int code, std::string text) { return Step{Fail, code, std::move(text)}; }
    static Step fail(std::string text) { return Step{Fail, 0, std::move(text)}; }
    static Step raise() { return Step{Throw, 0, std::string()}; }
};

// The exception a Step::Throw raises; its text names the operation ("src.create").
class ScriptedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One call on a scripted object, in the order the calls were made.
struct RecordedCall {
    std::string object;    // the name the object was given ("src", "dst", "control")
    std::string operation; // "sync", "create", "createConnectorFromSelf", "init", "finish", ...
    // sync: the handler and the call identifier it was given.
    const void* handler = nullptr;
    std::string callId;
    // init: the two records it was given (identity only; the log holds no reference).
    const void* connectionInfo = nullptr;
    const void* params = nullptr;
    // The value of the log's clock when the call was made (see CallLog::setClock).
    std::size_t stamp = 0;

    // "src.create"
    std::string name() const { return object + "." + operation; }
};

// The shared record of calls made on scripted endpoints, connectors and controls. It holds
// no reference to the objects or records it names, so it never changes their lifetime.
// A clock, when set, stamps every call, for example with the number of log lines captured
// so far, so that calls and log lines can be put in one order. One thread at a time.
class CallLog {
public:
    void record(RecordedCall call);
    void setClock(std::function<std::size_t()> clock) { m_clock = std::move(clock); }

    const std::vector<RecordedCall>& calls() const { return m_calls; }
    // "object.operation" of every call, in order.
    std::vector<std::string> names() const;
    // The calls of one operation on one object.
    std::vector<RecordedCall> find(const std::string& object, const std::string& operation) const;
    void clear() { m_calls.clear(); }

private:
    std::vector<RecordedCall> m_calls;
    std::function<std::size_t()> m_clock;
};

// The script of one endpoint. `connector` Succeed makes a TestConnector, Fail gives an empty
// handle. `finish` Succeed returns `code` (the run ignores it).
struct EndpointScript {
    Step create;
    Step init;
    Step connector;
    Step finish;
};

struct ScriptedEndpointTag {};
struct TestConnectorTag {};
struct TestParamsTag {};
// The live instances of the scripted endpoints, test connectors and test parameter records.
using LiveScriptedEndpoints = InstanceCounter<ScriptedEndpointTag>;
using LiveTestConnectors = InstanceCounter<TestConnectorTag>;
using LiveTestParams = InstanceCounter<TestParamsTag>;

// A connector that only holds its endpoint; connect() records the call and gives no channel.
class TestConnector : public XRW::XRWHaulConnector {
public:
    TestConnector(boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype> endpoint,
                  std::shared_ptr<CallLog> log, std::string name);

    boost::intrusive_ptr<XRW::XRWChannelPrototype>
    connect(boost::shared_ptr<XRW::XRWHaulConnector> other) override;

    // The endpoint the connector holds.
    XRW::XRWHaulSerializerBasePrototype* endpoint() const { return m_endpoint.get(); }

private:
    std::shared_ptr<CallLog> m_log;
    std::string m_name;
    InstanceCounter<TestConnectorTag> m_counter;
};

// A parameter record that counts its live instances.
class TestParams : public XRW::XRWHaulSerializerBaseParams {
public:
    explicit TestParams(std::string label = std::string())
        : m_label(std::move(label)) {}
    std::string m_label;

private:
    InstanceCounter<TestParamsTag> m_counter;
};

// The scripted behaviour shared by both roles; ScriptedSerializer and ScriptedDeserializer
// put it on their role class. Every operation records itself in the call log first, then
// follows the script. A concrete in-process option implementation comes from
// XRWRequestModificatorLocal, getThis from the endpoint base. Held through intrusive_ptr
// like every endpoint; live instances are counted under ScriptedEndpointTag.
template <class Role>
class ScriptedEndpoint
    : public Role,
      public XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype> {
public:
    ScriptedEndpoint(std::string name, std::shared_ptr<CallLog> log, EndpointScript script = {})
        : XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>(
              boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>())
        , m_name(std::move(name))
        , m_log(std::move(log))
        , m_script(std::move(script)) {}

    XRW::XRWHaulSerializerBasePrototype*
    sync(boost::intrusive_ptr<XRW::XRWRequestHandlerPrototype> handler,
         const std::string& id) override {
        RecordedCall call = start("sync");
        call.handler = handler.get();
        call.callId = id;
        m_log->record(std::move(call));
        return XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>::sync(handler,
                                                                                          id);
    }

    int create() override {
        m_log->record(start("create"));
        return resultOf(m_script.create, "create");
    }

    int init(boost::shared_ptr<XRW::XRWConnectionInfo> connectionInfo,
             boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> params) override {
        RecordedCall call = start("init");
        call.connectionInfo = connectionInfo.get();
        call.params = params.get();
        m_log->record(std::move(call));
        if (m_script.init.kind == Step::Succeed) {
            return XRW::XRWHaulSerializerBasePrototype::init(connectionInfo, params);
        }
        return resultOf(m_script.init, "init");
    }

    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        m_log->record(start("createConnectorFromSelf"));
        if (m_script.connector.kind == Step::Succeed) {
            return boost::shared_ptr<XRW::XRWHaulConnector>(
                new TestConnector(this, m_log, m_name + ".connector"));
        }
        resultOf(m_script.connector, "createConnectorFromSelf");
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }

    int finish() override {
        m_log->record(start("finish"));
        if (m_script.finish.kind == Step::Succeed) {
            XRW::XRWHaulSerializerBasePrototype::finish();
        }
        return resultOf(m_script.finish, "finish");
    }

    const std::string& name() const { return m_name; }
    EndpointScript& script() { return m_script; }

    // The options that sync() left in this endpoint's own request context.
    bool contextIsSync() const { return getContext()->m_sync; }
    const void* contextHandler() const { return getContext()->m_handler.get(); }

protected:
    ~ScriptedEndpoint() override = default;

private:
    RecordedCall start(const char* operation) const {
        RecordedCall call;
        call.object = m_name;
        call.operation = operation;
        return call;
    }

    int resultOf(const Step& step, const char* operation) const;

    std::string m_name;
    std::shared_ptr<CallLog> m_log;
    EndpointScript m_script;
    InstanceCounter<ScriptedEndpointTag> m_counter;
};

using ScriptedSerializer = ScriptedEndpoint<XRW::XRWHaulSerializerPrototype>;
using ScriptedDeserializer = ScriptedEndpoint<XRW::XRWHaulDeserializerPrototype>;

extern template class ScriptedEndpoint<XRW::XRWHaulSerializerPrototype>;
extern template class ScriptedEndpoint<XRW::XRWHaulDeserializerPrototype>;

// Carries out `step` for an operation whose result is a code: sets its error text, throws
// for Throw, returns `step.code`. `what` names the operation in the exception's text.
int performStep(const Step& step, const std::string& what);

} // namespace XRWTest
