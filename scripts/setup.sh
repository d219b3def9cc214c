#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs with apt-get whatever the build lacks; does nothing slow when all is present.
# Usage: scripts/setup.sh [extra-debian-package ...]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libboost-dev libboost-program-options-dev
          libgtest-dev googletest libgmock-dev libbenchmark-dev libssl-dev time acl attr doxygen
          nlohmann-json3-dev help2man man-db openssl libarchive-dev libacl1-dev libarchive-tools tar zstd
          zlib1g-dev libbz2-dev liblzma-dev libzstd-dev liblz4-dev gzip bzip2 xz-utils lz4
          libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev iproute2 nftables
          qemu-utils libnbd-dev libnbd-bin fdisk dosfstools util-linux
          debootstrap debconf-utils python3-jsonschema "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
