// SPDX-License-Identifier: Apache-2.0
#include "tests/support/ScriptedControl.h"

namespace XRWTest {

// Puts each operation of the control into the shared call log before acting on its step of the
// script, so a step that fails or throws still leaves its record. The creators hand the same log
// to the endpoints they make, which places the calls of control and endpoints in one sequence.
ScriptedControl::ScriptedControl(std::shared_ptr<CallLog> log, ControlScript script,
                                 boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider)
    : XRW::XRWHaulControl(provider)
    , m_log(std::move(log))
    , m_script(std::move(script)) {}

ScriptedControl::~ScriptedControl() = default;

int ScriptedControl::commandsEnded() const {
    return getContext()->m_commandCount;
}

void ScriptedControl::record(const char* operation) {
    RecordedCall call;
    call.object = "control";
    call.operation = operation;
    m_log->record(std::move(call));
}

int ScriptedControl::process() {
    record("process");
    // The hook runs before the step is read, so it can still change the outcome through
    // script().process.
    if (onProcess) {
        onProcess(*this);
    }
    return performStep(m_script.process, "control.process");
}

boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> ScriptedControl::createSerializer() {
    record("createSerializer");
    if (m_script.createSerializer.kind != Step::Succeed) {
        // The returned code is dropped: Fail only sets its error text before the empty handle is
        // returned, and Throw leaves the function here.
        performStep(m_script.createSerializer, "control.createSerializer");
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>();
    }
    if (makeSerializer) {
        return makeSerializer();
    }
    // The endpoint gets its own copy of the source script, so a later change through script()
    // reaches only endpoints created after it.
    return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
        new ScriptedSerializer("src", m_log, m_script.source));
}

boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> ScriptedControl::createDeserializer() {
    record("createDeserializer");
    if (m_script.createDeserializer.kind != Step::Succeed) {
        performStep(m_script.createDeserializer, "control.createDeserializer");
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>();
    }
    if (makeDeserializer) {
        return makeDeserializer();
    }
    return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
        new ScriptedDeserializer("dst", m_log, m_script.sink));
}

} // namespace XRWTest
