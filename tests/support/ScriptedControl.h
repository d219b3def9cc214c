// SPDX-License-Identifier: Apache-2.0
// Test fixture: a concrete haul control whose endpoint creators and transfer are scripted.
#pragma once

#include "tests/support/RecordingHandler.h"
#include "tests/support/ScriptedEndpoint.h"

#include "xrw/haul/XRWHaulControl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XRWTest {

// The script of one control. createSerializer / createDeserializer: Succeed makes a new
// scripted endpoint named "src" / "dst" with the endpoint script below (the control keeps
// no reference to it), Fail returns an empty handle, Throw throws. process: Succeed and
// Fail return `code` (setting `errorText` when not empty), Throw throws.
struct ControlScript {
    Step createSerializer;
    Step createDeserializer;
    Step process;
    EndpointScript source;
    EndpointScript sink;
};

// A concrete XRWHaulControl for tests. Each of its three operations records itself in the
// call log (as "control.createSerializer" and so on) and follows the script. The protected
// members and services of the control are public here, so tests can look at them and call
// them. `onProcess`, when set, runs inside process() before the script is followed, with
// the control as argument, so a test can look at the members during the transfer.
// `makeSerializer` / `makeDeserializer`, when set, replace the scripted endpoint of a
// succeeding creator (for example to hand out an endpoint the test also holds, or another
// kind of endpoint).
class ScriptedControl : public XRW::XRWHaulControl {
public:
    explicit ScriptedControl(std::shared_ptr<CallLog> log = std::make_shared<CallLog>(),
                             ControlScript script = {},
                             boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider =
                                 boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>());
    ScriptedControl(const ScriptedControl& other) = default;
    ScriptedControl& operator=(const ScriptedControl& other) = default;
    ~ScriptedControl() override;

    ControlScript& script() { return m_script; }
    CallLog& callLog() { return *m_log; }
    const std::shared_ptr<CallLog>& sharedCallLog() const { return m_log; }

    std::function<void(ScriptedControl&)> onProcess;
    std::function<boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>()> makeSerializer;
    std::function<boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>()> makeDeserializer;

    using XRW::XRWHaulControl::checkConnectionParams;
    using XRW::XRWHaulControl::getProgressHandler;
    using XRW::XRWHaulControl::getTransferProtocol;

    using XRW::XRWHaulControl::m_deserializer;
    using XRW::XRWHaulControl::m_deserializerConnector;
    using XRW::XRWHaulControl::m_dstConnectionInfo;
    using XRW::XRWHaulControl::m_serializer;
    using XRW::XRWHaulControl::m_serializerConnector;
    using XRW::XRWHaulControl::m_srcConnectionInfo;
    using XRW::XRWHaulControl::m_transferProtocol;

    // The number of commands the control's request has ended so far.
    int commandsEnded() const;

protected:
    int process() override;
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override;
    XRW::XRWHaulControl* getThis() override { return this; }

private:
    void record(const char* operation);

    std::shared_ptr<CallLog> m_log;
    ControlScript m_script;
};

} // namespace XRWTest
