// SPDX-License-Identifier: Apache-2.0
// The haul run: XRWHaulControl::start, one command of the control's local request.
#include "xrw/haul/XRWHaulControl.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWRequestErrorData.h"

#include <string>

namespace XRW {

namespace {

// The address text of a connection info for the log, "<NULL>" for an empty handle.
const char* addressForLog(const shared_ptr<XRWConnectionInfo>& info) {
    return info ? info->m_address.c_str() : "<NULL>";
}

} // namespace

// Nothing here catches: an exception from any call leaves at once, releasing only the
// run's own handles. The members then keep their values, no endpoint is finalised and the
// command stays open.
int XRWHaulControl::start(shared_ptr<XRWConnectionInfo> srcConnectionInfo,
                          shared_ptr<XRWHaulSerializerBaseParams> srcParams,
                          shared_ptr<XRWConnectionInfo> dstConnectionInfo,
                          shared_ptr<XRWHaulSerializerBaseParams> dstParams) {
    const std::string noCallId;
    int code = -1;
    std::string errorText;

    beginCommand();
    Log.put(4, "[XRWHaulControl::start] Starting HaulControl operation from %s to %s",
            addressForLog(srcConnectionInfo), addressForLog(dstConnectionInfo));

    m_srcConnectionInfo = srcConnectionInfo;
    m_dstConnectionInfo = dstConnectionInfo;

    // Makes, creates, connects and initialises both endpoints; false at the first failure,
    // which it has logged.
    auto prepareEndpoints = [&]() -> bool {
        m_serializer = createSerializer();
        if (!m_serializer) {
            Log.put(2, "[XRWHaulControl::start] failed to create serializer: %s",
                    getErrorMessage());
            return false;
        }
        m_deserializer = createDeserializer();
        if (!m_deserializer) {
            Log.put(2, "[XRWHaulControl::start] failed to create deserializer: %s",
                    getErrorMessage());
            return false;
        }
        if (m_serializer->sync(getProgressHandler(), noCallId)->create() != 0) {
            Log.put(2, "[XRWHaulControl::start] m_serializer->create() failed: %s",
                    getErrorMessage());
            return false;
        }
        if (m_deserializer->sync(getProgressHandler(), noCallId)->create() != 0) {
            Log.put(2, "[XRWHaulControl::start] m_deserializer->create() failed: %s",
                    getErrorMessage());
            return false;
        }
        m_serializerConnector = m_serializer->createConnectorFromSelf();
        m_deserializerConnector = m_deserializer->createConnectorFromSelf();
        if (m_serializer->sync(getProgressHandler(), noCallId)
                ->init(m_dstConnectionInfo, srcParams) != 0) {
            Log.put(2, "[XRWHaulControl::start] m_serializer->init() failed: %s",
                    getErrorMessage());
            return false;
        }
        if (m_deserializer->sync(getProgressHandler(), noCallId)
                ->init(m_srcConnectionInfo, dstParams) != 0) {
            Log.put(2, "[XRWHaulControl::start] m_deserializer->init() failed: %s",
                    getErrorMessage());
            return false;
        }
        return true;
    };

    if (prepareEndpoints()) {
        Log.put(4, "[XRWHaulControl::start] Starting process");
        code = process();
    }

    errorText = getErrorMessage();
    Log.put(code == 0 ? 4 : 2, "[XRWHaulControl::start] Process finished with code %d. %s", code,
            errorText.c_str());

    if (m_serializer) {
        Log.put(4, "[XRWHaulControl::start] Finalizing serializer");
        m_serializer->finish();
    }
    if (m_deserializer) {
        Log.put(4, "[XRWHaulControl::start] Finalizing deserializer");
        m_deserializer->finish();
    }

    m_serializerConnector.reset();
    m_deserializerConnector.reset();
    m_serializer.reset();
    m_deserializer.reset();

    return endCommand(XRWRequestErrorData(code, errorText));
}

} // namespace XRW
