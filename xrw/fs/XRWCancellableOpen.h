// SPDX-License-Identifier: Apache-2.0
// Opening a file whose open can wait (a FIFO waits for its other end) so that a cancel or a
// deadline ends the wait.
#pragma once

#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWExport.h"

namespace XRW {

// openat(directory, name, flags | O_NONBLOCK), then the descriptor made blocking again: an
// open that would wait for a FIFO's reader (ENXIO for a writer) is tried again every 50 ms
// while `cancellation`'s wake descriptor stays quiet, and one for reading never waits (the
// reader then waits for data with poll(), which does not report a FIFO that never had a
// writer as ended). Interrupted calls are retried. Returns the descriptor, or -1 with errno;
// ECANCELED when the token was cancelled first (its code and text say why). A null token
// waits as openat(2) does.
XRW_KIT_API int openatCancellable(int directory, const char* name, int flags,
                                  const XRWCancellation* cancellation);

} // namespace XRW
