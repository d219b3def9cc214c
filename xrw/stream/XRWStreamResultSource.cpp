// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamResultSource.h"

namespace XRW {

XRWStreamResultSource::~XRWStreamResultSource() = default;

} // namespace XRW
