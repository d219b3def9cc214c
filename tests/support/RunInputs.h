// SPDX-License-Identifier: Apache-2.0
// Test helper: the four records one haul run is given, and names for them in a timeline.
#pragma once

#include "tests/support/ScriptedEndpoint.h"

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWConnectionInfo.h"

#include <string>

namespace XRWTest {

// The records one run is given (connection infos with addresses and ports, counted
// parameter records), and names for them in the timeline.
struct RunInputs {
    boost::shared_ptr<XRW::XRWConnectionInfo> srcInfo{
        new XRW::XRWConnectionInfo("tcp", "10.0.0.1", 1)};
    boost::shared_ptr<XRW::XRWConnectionInfo> dstInfo{
        new XRW::XRWConnectionInfo("tcp", "10.0.0.2", 2)};
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> srcParams{new TestParams("src")};
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> dstParams{new TestParams("dst")};

    std::string nameOf(const void* record) const {
        if (record == nullptr) {
            return "null";
        }
        if (record == srcInfo.get()) {
            return "src-info";
        }
        if (record == dstInfo.get()) {
            return "dst-info";
        }
        if (record == srcParams.get()) {
            return "src-params";
        }
        if (record == dstParams.get()) {
            return "dst-params";
        }
        return "other";
    }
};

} // namespace XRWTest
