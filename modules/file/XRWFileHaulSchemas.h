// SPDX-License-Identifier: Apache-2.0
// The parameters of the file haul's two sides: the keys a host gives each side's record.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/module/XRWParameterSchema.h"

namespace XRW {

// The source takes "path" and "verify"; the destination "path", "verify", "preserve",
// "in-place", "sparse-zeros", "no-sync" and "kernel-copy". Each call builds a fresh copy.
// Stateless; any thread.
class XRW_FILEHAUL_API XRWFileHaulSchemas {
public:
    // The path that stands for standard input (source) or standard output (destination).
    static const char* const standardStreamPath;

    static XRWParameterSchema sourceSchema();
    static XRWParameterSchema destinationSchema();
};

} // namespace XRW
