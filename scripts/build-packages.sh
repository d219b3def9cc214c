#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (debian/) with Debian's own tools, from a copy of the work
# tree in a scratch directory, and puts the .deb files (the -dbgsym ones included) into OUT_DIR.
# Usage: scripts/build-packages.sh [OUT_DIR]     (default build/packages; emptied first)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/packages}"

bash scripts/setup.sh debhelper dpkg-dev

# The package version must be the project's version with a Debian revision.
project_version="$(sed -n 's/^project(XRWHaulControl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
package_version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ "${package_version%-*}" != "$project_version" ]; then
  echo "build-packages: debian/changelog has $package_version, the project is $project_version" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/xrw-packages.XXXXXX")"
trap 'rm -rf "$work"' EXIT
src="$work/xrwhaulcontrol-$project_version"
mkdir "$src"
# The tree as it is (uncommitted changes included), without build trees and Git's data.
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out . | tar -x -C "$src"

jobs="${XRW_PACKAGE_JOBS:-6}"
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "build-packages: dpkg-buildpackage failed (last lines above)" >&2
  exit 1
}

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out"
