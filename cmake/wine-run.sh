#!/bin/sh
# Runs one Windows program under Wine, for CTest and for the build's test discovery:
#   wine-run.sh PROGRAM.exe [ARGUMENT ...]
# with WINEPREFIX (and WINEDEBUG) set by the caller.
#
# Wine keeps a server and a few system processes (services.exe, explorer.exe, ...) for each
# prefix, started by the first program of a session. Started by a test they would inherit
# its standard streams and hold CTest's output pipe open for seconds after the test ends,
# and several programs starting a session at once can hang. So the session is started here,
# by one caller at a time, with its streams on /dev/null, and kept for a while after the
# last program exits, so that one session serves a whole build or test run.
(
    flock 9
    if wineserver -p"${XRW_WINE_PERSISTENCE:-30}" </dev/null >/dev/null 2>&1; then
        wine cmd.exe /c exit </dev/null >/dev/null 2>&1
    fi
) 9>>"${WINEPREFIX:?}/.xrw-session-lock"
exec wine "$@"
