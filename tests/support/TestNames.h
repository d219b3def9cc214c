// SPDX-License-Identifier: Apache-2.0
// The library's names that the tests write unqualified, declared once for `using namespace
// XRWTest`.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRWTest {

using boost::intrusive_ptr;
using boost::shared_ptr;
using XRW::XRWConnectionInfo;
using XRW::XRWHaulSerializerBaseParams;

} // namespace XRWTest
