#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job in one command: installs what is missing, builds the xrw-haul runner with the
# default preset, makes a test file of random bytes (256 MiB unless told otherwise) and
# copies it with `xrw-haul copy --verify`, printing the runner's summary.
# Usage: scripts/haul-demo.sh [SIZE_MIB]
# The test files live in a temporary directory inside the build tree, removed at the end.
# XRW_BUILD_DIR=DIR builds in DIR (RelWithDebInfo) instead of the preset's build/default.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib="${1:-256}"
case "$size_mib" in
  '' | *[!0-9]*) echo "haul-demo: SIZE_MIB must be a whole number of MiB" >&2; exit 2 ;;
esac

scripts/setup.sh
if [ -n "${XRW_BUILD_DIR:-}" ]; then
  build="$XRW_BUILD_DIR"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  build=build/default
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target xrw-haul

work="$(mktemp -d "$build/haul-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "haul-demo: writing a ${size_mib} MiB test file" >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source.bin"
"$build/bin/xrw-haul" copy --verify "$work/source.bin" "$work/copy.bin"
