// SPDX-License-Identifier: Apache-2.0
// The haul run: XRWHaulControl::start, one command of the control's local request.
#include "xrw/haul/XRWHaulControl.h"

#include "xrw/runtime/XRWCodes.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWRequestErrorData.h"

#include <string>

namespace XRW {

namespace {

// The address text of a connection info for the log, "<NULL>" for an empty handle.
const char* addressForLog(const boost::shared_ptr<XRWConnectionInfo>& info) {
    return info ? info->m_address.c_str() : "<NULL>";
}

} // namespace

// Nothing here catches: an exception from any call leaves at once, releasing only the
// run's own handles. The members then keep their values, no endpoint is finalised and the
// command stays open.
int XRWHaulControl::start(boost::shared_ptr<XRWConnectionInfo> srcConnectionInfo,
                          boost::shared_ptr<XRWHaulSerializerBaseParams> srcParams,
                          boost::shared_ptr<XRWConnectionInfo> dstConnectionInfo,
                          boost::shared_ptr<XRWHaulSerializerBaseParams> dstParams) {
    const std::string noCallId;
    int code = -1;
    std::string errorText;

    beginCommand();
    Log.put(logLevel::trace, "[XRWHaulControl::start] Starting HaulControl operation from %s to %s",
            addressForLog(srcConnectionInfo), addressForLog(dstConnectionInfo));

    m_srcConnectionInfo = srcConnectionInfo;
    m_dstConnectionInfo = dstConnectionInfo;

    // A step of preparing the endpoints: passes `succeeded` on, after logging
    // "<failure>: <error text>" when it is false.
    auto step = [](bool succeeded, const char* failure) {
        if (!succeeded) {
            Log.put(logLevel::failure, "[XRWHaulControl::start] %s: %s", failure,
                    getErrorMessage());
        }
        return succeeded;
    };
    auto connect = [&] {
        m_serializerConnector = m_serializer->createConnectorFromSelf();
        m_deserializerConnector = m_deserializer->createConnectorFromSelf();
        return true;
    };
    // Makes, creates, connects and initialises both endpoints, in this order; false at the
    // first step that fails.
    auto prepareEndpoints = [&]() -> bool {
        return step(!!(m_serializer = createSerializer()), "failed to create serializer") &&
               step(!!(m_deserializer = createDeserializer()), "failed to create deserializer") &&
               step(m_serializer->sync(getProgressHandler(), noCallId)->create() == 0,
                    "m_serializer->create() failed") &&
               step(m_deserializer->sync(getProgressHandler(), noCallId)->create() == 0,
                    "m_deserializer->create() failed") &&
               connect() &&
               step(m_serializer->sync(getProgressHandler(), noCallId)
                            ->init(m_dstConnectionInfo, srcParams) == 0,
                    "m_serializer->init() failed") &&
               step(m_deserializer->sync(getProgressHandler(), noCallId)
                            ->init(m_srcConnectionInfo, dstParams) == 0,
                    "m_deserializer->init() failed");
    };

    if (prepareEndpoints()) {
        Log.put(logLevel::trace, "[XRWHaulControl::start] Starting process");
        code = process();
    }

    errorText = getErrorMessage();
    Log.put(code == 0 ? logLevel::trace : logLevel::failure,
            "[XRWHaulControl::start] Process finished with code %d. %s", code, errorText.c_str());

    if (m_serializer) {
        Log.put(logLevel::trace, "[XRWHaulControl::start] Finalizing serializer");
        m_serializer->finish();
    }
    if (m_deserializer) {
        Log.put(logLevel::trace, "[XRWHaulControl::start] Finalizing deserializer");
        m_deserializer->finish();
    }

    m_serializerConnector.reset();
    m_deserializerConnector.reset();
    m_serializer.reset();
    m_deserializer.reset();

    return endCommand(XRWRequestErrorData(code, errorText));
}

} // namespace XRW
