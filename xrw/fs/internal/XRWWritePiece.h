// SPDX-License-Identifier: Apache-2.0
// The largest piece a file's data is handed to write(2) in.
#pragma once

#include <cstddef>

namespace XRW {

// A write of 512 KiB or more lets the kernel give the page cache large folios for it, and
// where memory is handed back to a hypervisor while free (a KVM guest with free page
// reporting, as on the machine the benchmarks run on) those come from pages the host must
// back and zero again on first touch: 1 GiB written to a new file in 1 MiB writes took
// 1.6-2.2 s there, in 256 KiB writes 0.45-0.55 s (`dd bs=1M` against `dd bs=256K`, the same
// for the runner writing standard output). So larger blocks are written in pieces of this
// size; a system call per 256 KiB costs nothing measurable elsewhere.
constexpr std::size_t fileWritePiece = 256 * 1024;

} // namespace XRW
