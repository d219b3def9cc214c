// SPDX-License-Identifier: Apache-2.0
#include "tests/support/ScriptedEndpoint.h"

#include "xrw/runtime/XRWErrorMessage.h"

namespace XRWTest {

// Implements the shared call log, the interpreter that turns a Step into an error text, an
// exception or a code, and the connector that records its use. An endpoint's methods log their
// call first and then reach performStep through resultOf, which adds the endpoint's name to the
// exception text.
void CallLog::record(RecordedCall call) {
    if (m_clock) {
        call.stamp = m_clock();
    }
    m_calls.push_back(std::move(call));
}

std::vector<std::string> CallLog::names() const {
    std::vector<std::string> out;
    out.reserve(m_calls.size());
    for (const RecordedCall& call : m_calls) {
        out.push_back(call.name());
    }
    return out;
}

std::vector<RecordedCall> CallLog::find(const std::string& object,
                                        const std::string& operation) const {
    std::vector<RecordedCall> out;
    for (const RecordedCall& call : m_calls) {
        if (call.object == object && call.operation == operation) {
            out.push_back(call);
        }
    }
    return out;
}

int performStep(const Step& step, const std::string& what) {
    if (step.kind == Step::Throw) {
        throw ScriptedException(what + " threw");
    }
    // This applies to Succeed as well as Fail, so a text put into a succeeding step is set too.
    if (!step.errorText.empty()) {
        // Passing the text as an argument keeps a percent sign in it from being read as a
        // conversion.
        XRW::setErrorMessage("%s", step.errorText.c_str());
    }
    return step.code;
}

TestConnector::TestConnector(boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype> endpoint,
                             std::shared_ptr<CallLog> log, std::string name)
    : XRW::XRWHaulConnector(endpoint)
    , m_log(std::move(log))
    , m_name(std::move(name)) {}

boost::intrusive_ptr<XRW::XRWChannelPrototype>
TestConnector::connect(boost::shared_ptr<XRW::XRWHaulConnector>) {
    // A connector may be built without a log; its connect() then just returns the empty handle.
    if (m_log) {
        RecordedCall call;
        call.object = m_name;
        call.operation = "connect";
        m_log->record(std::move(call));
    }
    return boost::intrusive_ptr<XRW::XRWChannelPrototype>();
}

template <class Role>
int ScriptedEndpoint<Role>::resultOf(const Step& step, const char* operation) const {
    return performStep(step, m_name + "." + operation);
}

// resultOf is defined in this source file, so a further Role needs its own instantiation here and
// in the header, or its users fail to link.
template class ScriptedEndpoint<XRW::XRWHaulSerializerPrototype>;
template class ScriptedEndpoint<XRW::XRWHaulDeserializerPrototype>;

} // namespace XRWTest
