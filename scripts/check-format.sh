#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a tracked C++ file differs from what .clang-format makes of it; prints where.
# Usage: scripts/check-format.sh     (clang-format-14 -i on the files named mends them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format-14
git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format-14 --style=file --dry-run --Werror
echo "check-format: every C++ file is formatted"
