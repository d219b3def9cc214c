// SPDX-License-Identifier: Apache-2.0
// Test control: a File haul whose endpoints the factory picks by EID, for the agent tests.
#pragma once

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <map>
#include <string>

namespace XRWTest {

// The endpoints registered as "bytes" in the File registries: local ones for this host's EID,
// the agent's through the agent creators for any other. One run at a time.
class RemoteFileControl : public XRW::XRWStreamHaulControl {
public:
    RemoteFileControl(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider,
                      XRW::XRWEID source, XRW::XRWEID destination)
        : XRW::XRWStreamHaulControl(provider)
        , m_source(source)
        , m_destination(destination) {}

    // Runs one haul of the file `source` (with `sourceExtra` parameters, which may replace its
    // path) to the file `destination`; start()'s result. With `results`, the destination's
    // record afterwards, which carries its results.
    int run(const std::string& source, const std::map<std::string, std::string>& sourceExtra,
            const std::string& destination, std::map<std::string, std::string>* results = nullptr) {
        boost::shared_ptr<XRW::XRWParameterRecord> sourceParams(new XRW::XRWParameterRecord());
        sourceParams->set("path", source);
        for (const auto& entry : sourceExtra) {
            sourceParams->set(entry.first, entry.second);
        }
        boost::shared_ptr<XRW::XRWParameterRecord> destinationParams(new XRW::XRWParameterRecord());
        destinationParams->set("path", destination);
        boost::shared_ptr<XRW::XRWConnectionInfo> info(new XRW::XRWConnectionInfo());
        int code = start(info, sourceParams, info, destinationParams);
        if (results != nullptr) {
            *results = destinationParams->values();
        }
        return code;
    }

protected:
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileSerializer(
            m_source, getAccessProvider(), "bytes");
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileDeserializer(
            m_destination, getAccessProvider(), "bytes");
    }

private:
    XRW::XRWEID m_source;
    XRW::XRWEID m_destination;
};

} // namespace XRWTest
