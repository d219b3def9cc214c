// SPDX-License-Identifier: Apache-2.0
// The haul control's services for concrete controls: resolving an agent connection info by
// EID, and the transfer protocol setting.
#include "xrw/haul/XRWHaulControl.h"

#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWAgentConnectionInfo.h"
#include "xrw/runtime/XRWCodes.h"
#include "xrw/runtime/XRWConfiguration.h"
#include "xrw/runtime/XRWConfigurationIterator.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWSslPipePrototype.h"

#include <memory>
#include <string>

namespace XRW {

namespace {

const char* const transferProtocolKey = "/system/default_data_transfer/protocol";
const char* const transferProtocolScope = "XRW::XRWHaulControl::getTransferProtocol";

} // namespace

// The record behind `info` is written only on the path that returns 0, so every failure
// leaves the caller's record as it was. `eid` holds the parsed identifier once the address
// text has been accepted as one.
int XRWHaulControl::checkConnectionParams(boost::shared_ptr<XRWConnectionInfo> info, XRWEID& eid) {
    if (!info || info->m_protocol != XRWAgentConnectionInfo::protocolAgent) {
        return 1;
    }

    // An address with an embedded NUL is not an EID text, even if its first 36 characters
    // are: the parser only sees the part before the NUL.
    const std::string& address = info->m_address;
    if (address.find('\0') != std::string::npos || eid.fromString(address.c_str()) != 0) {
        setErrorMessage("Can't determine connection parameters: invalid EID");
        Log.put(logLevel::failure, "[XRWHaulControl::checkConnectionParams] %s", getErrorMessage());
        return resultCode::invalidEid;
    }

    XRWConfiguration config = XRWConfiguration::getLocalConfig();
    XRWConnectionInfo mapped;
    if (config.findMapping(eid, mapped) != 0) {
        setErrorMessage("Can't get connection info");
        Log.put(logLevel::failure,
                "[XRWHaulControl::checkConnectionParams] Failed to find IP address for EID %s",
                eid.toString().c_str());
        return resultCode::noMapping;
    }

    if (mapped.m_address == "local") {
        // An unset function cannot tell the own address; it is reported like a failing one.
        XRWAgentAccessAddressFunction ownAddress = getConfigAgentAccessAddress;
        if (ownAddress == nullptr || ownAddress(mapped.m_address, std::string()) != 0) {
            setErrorMessage("Can't determine own address");
            Log.put(logLevel::failure, "[XRWHaulControl::checkConnectionParams] %s",
                    getErrorMessage());
            return resultCode::ownAddressUnknown;
        }
    }

    *info = mapped;
    return 0;
}

// The first call reads the configuration and fills the cache; later calls return the
// cache without reading or logging.
std::string XRWHaulControl::getTransferProtocol() {
    if (m_transferProtocol.empty()) {
        XRWConfiguration config = XRWConfiguration::getLocalConfig();
        std::unique_ptr<XRWConfigurationIterator> iterator(config.getIterator());
        if (iterator && iterator->getValue(m_transferProtocol, transferProtocolKey) == 0) {
            Log.put(logLevel::trace, "[%s] Got protocol from configuraton: %s",
                    transferProtocolScope, m_transferProtocol.c_str());
        }
        if (m_transferProtocol.empty()) {
            Log.put(logLevel::trace, "[%s] Falling to default protocol", transferProtocolScope);
            m_transferProtocol = XRWSslPipePrototype::getClassName();
        }
    }
    return m_transferProtocol;
}

} // namespace XRW
