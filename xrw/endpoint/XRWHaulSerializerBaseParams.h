// SPDX-License-Identifier: Apache-2.0
// The polymorphic, empty base of every endpoint parameter record.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// Concrete operations derive their records from it; the library only stores and hands on
// boost::shared_ptr<XRWHaulSerializerBaseParams> and never looks inside.
class XRW_API XRWHaulSerializerBaseParams {
public:
    XRWHaulSerializerBaseParams() = default;
    XRWHaulSerializerBaseParams(const XRWHaulSerializerBaseParams&) = default;
    XRWHaulSerializerBaseParams& operator=(const XRWHaulSerializerBaseParams&) = default;
    virtual ~XRWHaulSerializerBaseParams();
};

} // namespace XRW
