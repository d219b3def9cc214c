// SPDX-License-Identifier: Apache-2.0
// Test helper: a concrete haul control whose operations do nothing, to derive controls from.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"

namespace XRWTest {

// process() returns 0 and the creators give no endpoint, so a run stops at "failed to create
// serializer"; getThis() is the control itself. A test's control overrides what it needs.
class NullControl : public XRW::XRWHaulControl {
protected:
    int process() override { return 0; }
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>();
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>();
    }
    XRW::XRWHaulControl* getThis() override { return this; }
};

} // namespace XRWTest
