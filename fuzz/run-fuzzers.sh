#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzzes each target for a while, all in parallel, then minimises the corpus each one grew
# (starting from the committed one) back into fuzz/corpus/<target>/.
#
# Usage: fuzz/run-fuzzers.sh [SECONDS [TARGET...]]   (default: 600 seconds, every target)
# Needs clang++-14 with libFuzzer; builds in $XRW_FUZZ_BUILD_DIR (default build/fuzz-clang).
# A finding stops its fuzzer and is left as crash-*, leak-*, timeout-* or oom-* in
# <build>/fuzz-work/<target>/, with the fuzzer's output in log there; the script then exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_guid fuzz_message fuzz_config fuzz_buffered)
fi
build="${XRW_FUZZ_BUILD_DIR:-build/fuzz-clang}"

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DXRW_BUILD_BENCH=OFF -DXRW_BUILD_EXAMPLES=OFF
fi
ninja -C "$build" -j "${XRW_FUZZ_BUILD_JOBS:-4}" "${targets[@]}"

# Inputs longer than any that reaches new code only slow a target down.
max_len() {
    case "$1" in
    fuzz_guid) echo 64 ;;
    fuzz_config) echo 2048 ;;
    fuzz_buffered) echo 1024 ;;
    *) echo 4096 ;;
    esac
}

work="$build/fuzz-work"
pids=()
for target in "${targets[@]}"; do
    rm -rf "${work:?}/$target"
    mkdir -p "$work/$target/corpus"
    cp fuzz/corpus/"$target"/* "$work/$target/corpus/" 2>/dev/null || true
    options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -max_len="$(max_len "$target")"
        -print_final_stats=1 -artifact_prefix="$work/$target/")
    if [ -f "fuzz/$target.dict" ]; then
        options+=(-dict="fuzz/$target.dict")
    fi
    "$build/fuzz/$target" "${options[@]}" "$work/$target/corpus" >"$work/$target/log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "${targets[$i]}: stopped on a finding; see $work/${targets[$i]}/"
        status=1
    fi
done

for target in "${targets[@]}"; do
    mkdir -p "$work/$target/merged"
    "$build/fuzz/$target" -merge=1 -max_len="$(max_len "$target")" -rss_limit_mb=2048 \
        "$work/$target/merged" "$work/$target/corpus" >"$work/$target/merge.log" 2>&1
    rm -f fuzz/corpus/"$target"/*
    mkdir -p "fuzz/corpus/$target"
    cp "$work/$target/merged"/* "fuzz/corpus/$target/"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
    last=$(grep -E '^#[0-9]+' "$work/$target/log" | tail -1)
    files=$(find "fuzz/corpus/$target" -type f | wc -l)
    bytes=$(du -sb "fuzz/corpus/$target" | cut -f1)
    echo "$target: ${runs:-?} executions; last status: $last; corpus: $files files, $bytes bytes"
done
exit $status
