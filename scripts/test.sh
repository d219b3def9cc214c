#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, configures, builds and runs the test suite with one preset
# (default: "default"). Usage: scripts/test.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if [[ "$preset" == mingw ]]; then
    # Wine's own crashes at exit are run again by cmake/wine-run.sh; say which were.
    retries=build/mingw/wineprefix/.xrw-wine-retries.log
    rm -f "$retries"
    status=0
    ctest --preset "$preset" || status=$?
    if [[ -s "$retries" ]]; then
        echo "Programs run again after Wine crashed at their exit:"
        cat "$retries"
    fi
    exit "$status"
fi
ctest --preset "$preset"
