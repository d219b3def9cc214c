#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the `mingw` preset lacks: the i686-w64-mingw32 cross compiler (posix thread
# model), GoogleTest's sources, Boost's headers, and Wine with its 32-bit part (which needs
# dpkg's i386 architecture). Does nothing slow when all is present; used only for this preset.
# Usage: scripts/setup-mingw.sh
set -euo pipefail

# The native build's tools and headers (CMake, Ninja, Boost) come from the common set-up.
"$(dirname "$0")/setup.sh" googletest g++-mingw-w64-i686-posix

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in wine wine32:i386; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup-mingw: installing ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The cross compiler must use the posix thread model, so that std::thread and std::mutex exist.
if ! i686-w64-mingw32-g++-posix -v 2>&1 | grep -q 'Thread model: posix'; then
  echo "setup-mingw: i686-w64-mingw32-g++-posix does not use the posix thread model" >&2
  exit 1
fi
