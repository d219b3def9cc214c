// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamPhaseHandler.h"

namespace XRW {

XRWStreamPhaseHandler::~XRWStreamPhaseHandler() = default;

} // namespace XRW
