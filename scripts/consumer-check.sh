#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves that the installed package works: installs a build tree into a temporary prefix,
# checks the libraries' versions and SONAMEs and which headers were installed, then builds
# and runs the out-of-tree consumer in tests/consumer and the example module of
# docs/writing-a-module.md against it (scripts/consumer-build.sh: the CMake package, the
# pkg-config file, each header on its own as C++17 and as C++14).
# Usage: scripts/consumer-check.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/default, which is configured with the default preset when
#   it does not exist yet. The tree is built before it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" != build/default ]; then
    echo "consumer-check: $build is not a configured build tree" >&2
    exit 2
  fi
  cmake --preset default >/dev/null
fi
cmake --build "$build"

work="$(mktemp -d "${TMPDIR:-/tmp}/xrw-consumer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
major="${version%%.*}"
libdir="$(dirname "$(find "$prefix" -name "libXRWHaulControl.so.$version" -print -quit)")"
if [ -z "$libdir" ] || [ "$libdir" = . ]; then
  echo "consumer-check: libXRWHaulControl.so.$version was not installed" >&2
  exit 1
fi
for lib in XRWHaulKit XRWHaulControl XRWRuntime; do
  soname="$(readelf -d "$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  if [ "$soname" != "lib$lib.so.$major" ] || [ ! -L "$libdir/lib$lib.so" ]; then
    echo "consumer-check: lib$lib has SONAME '$soname' or no development link" >&2
    exit 1
  fi
done
for header in xrw/haul/XRWHaulControl.h xrw/factory/XRWHaulControlFactory.def xrw/channel/XRWBufferedChannelEnd.h \
  xrw/stream/XRWStreamHaulControl.h xrw/runtime/XRWCancellation.h; do
  [ -f "$prefix/include/$header" ] || { echo "consumer-check: $header was not installed" >&2; exit 1; }
done
# Headers internal to a layer (in its internal/ folders) stay out of the package.
internal="$(cd "$prefix/include" && find xrw -path '*/internal/*' -print -quit)"
[ -z "$internal" ] || { echo "consumer-check: the internal $internal was installed" >&2; exit 1; }

# The installed runner finds the installed modules in the module directory without an
# option (the build tree's own modules are not on its search path).
if [ -x "$prefix/bin/xrw-haul" ]; then
  mkdir -p "$work/tree/sub"
  head -c 100000 /dev/urandom >"$work/tree/sub/data"
  env -u XRW_MODULE_PATH "$prefix/bin/xrw-haul" run Backup tar -s path="$work/tree" \
    -d path="$work/tree.tar" >/dev/null
  env -u XRW_MODULE_PATH "$prefix/bin/xrw-haul" run Restore tar -s path="$work/tree.tar" \
    -d path="$work/restored" >/dev/null
  cmp "$work/tree/sub/data" "$work/restored/sub/data"
  # A local copy maps no agent client; an operand on another host loads the installed
  # plugin for it (an empty configuration then fails on its missing EID, after the load).
  if [ -n "$(find "$prefix" -name xrw-haul-agent.so -print -quit)" ]; then
    if ldd "$prefix/bin/xrw-haul" | grep -q libXRWAgent; then
      echo "consumer-check: the installed runner links the agent client" >&2
      exit 1
    fi
    : >"$work/empty.conf"
    remote="$(env -u XRW_MODULE_PATH "$prefix/bin/xrw-haul" --config "$work/empty.conf" copy \
      "$work/tree/sub/data" 12345678-1234-1234-1234-123456789abc:/x 2>&1 || true)"
    case "$remote" in
    *"/system/agent/eid"*) ;;
    *)
      echo "consumer-check: the installed runner did not load its plugin for hauls between hosts: $remote" >&2
      exit 1
      ;;
    esac
  fi
fi

bash scripts/consumer-build.sh "$work" "$prefix"
echo "consumer-check: the installed package works"
