// SPDX-License-Identifier: Apache-2.0
// One host's control running File hauls between agents, for bench/agent-compare: loads the
// configuration (own EID, TLS files, EID mappings) and a module with the File endpoints
// NAME, registers agent creators for them, runs the haul SOURCE-EID:SOURCE to DEST-EID:DEST
// COUNT times and prints one line per haul: "haul N ms M" (wall time of start(), from the
// first control request to the last answer).
//
// Usage: xrw_agent_haul_bench CONFIG MODULE NAME SOURCE-EID SOURCE DEST-EID DEST COUNT
#include "xrw/agent/client/XRWAgentEndpoints.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using boost::intrusive_ptr;

class FileControl : public XRW::XRWStreamHaulControl {
public:
    FileControl(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider, XRW::XRWEID source,
                XRW::XRWEID destination, std::string name)
        : XRW::XRWStreamHaulControl(provider)
        , m_source(source)
        , m_destination(destination)
        , m_name(std::move(name)) {}

protected:
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileSerializer(
            m_source, getAccessProvider(), m_name);
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileDeserializer(
            m_destination, getAccessProvider(), m_name);
    }

private:
    XRW::XRWEID m_source;
    XRW::XRWEID m_destination;
    std::string m_name;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "Usage: %s CONFIG MODULE NAME SOURCE-EID SOURCE DEST-EID DEST COUNT\n",
                     argv[0]);
        return 2;
    }
    if (XRW::XRWConfigurationStore::loadFile(argv[1]) != 0) {
        std::fprintf(stderr, "%s\n", XRW::getErrorMessage());
        return 1;
    }
    // The data connections of every transfer: CONFIG's /system/agent/data_connections.
    XRW::XRWRemoteSessionOptions options;
    if (XRW::XRWRemoteSessionOptions::fromConfiguration(options) != 0) {
        std::fprintf(stderr, "%s\n", XRW::getErrorMessage());
        return 1;
    }
    XRW::XRWModuleLoader loader;
    auto loaded = loader.load(argv[2]);
    std::string error;
    if (!loaded.ok || !XRW::XRWAgentEndpoints::registerCreators(XRW::XRWHaulKind::File, argv[3],
                                                                &error, options)) {
        std::fprintf(stderr, "%s%s\n", loaded.reason.c_str(), error.c_str());
        return 1;
    }
    XRW::XRWEID source;
    XRW::XRWEID destination;
    if (source.fromString(argv[4]) != 0 || destination.fromString(argv[6]) != 0) {
        std::fprintf(stderr, "not an EID\n");
        return 2;
    }
    auto provider = XRW::XRWAgentAccessProvider::fromConfiguration();
    if (!provider) {
        std::fprintf(stderr, "%s\n", XRW::getErrorMessage());
        return 1;
    }
    int count = std::atoi(argv[8]);
    for (int i = 0; i < count && i < 10000; ++i) {
        auto control = std::make_shared<FileControl>(provider, source, destination, argv[3]);
        boost::shared_ptr<XRW::XRWParameterRecord> sourceParams(new XRW::XRWParameterRecord());
        sourceParams->set("path", argv[5]);
        boost::shared_ptr<XRW::XRWParameterRecord> destinationParams(new XRW::XRWParameterRecord());
        destinationParams->set("path", argv[7]);
        boost::shared_ptr<XRW::XRWConnectionInfo> info(new XRW::XRWConnectionInfo());
        auto began = std::chrono::steady_clock::now();
        int code = control->start(info, sourceParams, info, destinationParams);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        if (code != 0) {
            std::fprintf(stderr, "haul %d failed (%d): %s\n", i, code, XRW::getErrorMessage());
            return 1;
        }
        std::printf("haul %d ms %.3f\n", i, ms);
        std::fflush(stdout);
    }
    return 0;
}
