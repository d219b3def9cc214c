// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamResultHandler.h"

namespace XRW {

XRWStreamResultHandler::~XRWStreamResultHandler() = default;

} // namespace XRW
