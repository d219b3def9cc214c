#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows program under Wine, for CTest and for the build's test discovery:
#   wine-run.sh PROGRAM.exe [ARGUMENT ...]
# with WINEPREFIX (and WINEDEBUG) set by the caller.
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
exec wine "$@"
