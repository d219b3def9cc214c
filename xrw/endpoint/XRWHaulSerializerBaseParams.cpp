// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"

namespace XRW {

XRWHaulSerializerBaseParams::~XRWHaulSerializerBaseParams() = default;

} // namespace XRW
