#!/bin/sh
# Runs one Windows program under Wine, for CTest and for the build's test discovery:
#   wine-run.sh PROGRAM.exe [ARGUMENT ...]
# with WINEPREFIX (and WINEDEBUG) set by the caller.
#
# Wine keeps a server and a few system processes (services.exe, explorer.exe, ...) for each
# prefix, started by the first program of a session. Started by a test they would inherit
# its standard streams and hold CTest's output pipe open for seconds after the test ends.
# So the session is started here first, with its streams on /dev/null, and kept for a few
# seconds after the last program exits, so that one session serves a whole test run.
if wineserver -p"${XRW_WINE_PERSISTENCE:-10}" </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1
fi
exec wine "$@"
