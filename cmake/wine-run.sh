#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows program under Wine, for CTest and for the build's test discovery:
#   wine-run.sh PROGRAM.exe [ARGUMENT ...]
# with WINEPREFIX (and WINEDEBUG) set by the caller. Exits with the program's status.
#
# Wine keeps a server and a few system processes (services.exe, explorer.exe, ...) for each
# prefix, started by the first program of a session; they outlive it. Started by a test
# they would inherit its output pipe, and CTest would wait for them for seconds after the
# test ended; several programs starting a session at once can hang. So the session is
# started here, by one caller at a time, with no descriptor of the caller but /dev/null,
# and kept for a while after the last program exits, so that one session serves a whole
# build or test run.
set -u

# Runs a command in a subshell that has closed every descriptor above 2.
detached() {
    (
        for entry in /proc/$BASHPID/fd/*; do
            fd=${entry##*/}
            if [[ $fd -gt 2 ]]; then
                { exec {fd}>&-; } 2>/dev/null
            fi
        done
        exec "$@"
    ) </dev/null >/dev/null 2>&1
}

exec 8>>"${WINEPREFIX:?}/.xrw-session-lock"
flock 8
# wineserver starts a server and succeeds, or fails when one runs already.
if detached wineserver -p"${XRW_WINE_PERSISTENCE:-30}"; then
    detached wine cmd.exe /c exit
fi
exec 8>&-

# Now and then, with many programs running under one wineserver, Wine itself dies of SIGSEGV
# as a program ends: the program has printed GoogleTest's "[  PASSED  ]" (and no
# "[  FAILED  ]"), then the wine launcher says "Segmentation fault" and gives status 139.
# Only that is run once more; every other failure, a crash before the summary included, is
# reported as it is. Each retry is said on standard error and added to
# $WINEPREFIX/.xrw-wine-retries.log, which scripts/test.sh prints after the run.
output=$(mktemp "${TMPDIR:-/tmp}/xrw-wine-run.XXXXXX") || exit 125
trap 'rm -f "$output"' EXIT
for attempt in 1 2; do
    wine "$@" | tee "$output"
    status=${PIPESTATUS[0]}
    if [[ $status -ne 139 || $attempt -eq 2 ]] || ! grep -q '^\[  PASSED  \]' "$output" ||
        grep -q '^\[  FAILED  \]' "$output"; then
        exit "$status"
    fi
    note="wine-run: Wine crashed (status 139) after '$*' passed; running it once more"
    echo "$note" >&2
    echo "$(date -u '+%F %T') $note" >>"$WINEPREFIX/.xrw-wine-retries.log"
done
