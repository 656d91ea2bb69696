#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine in the given prefix.
# Wine's server and its background processes (services, device drivers) outlive the program that
# started them and keep the output they inherited open; a test run (CTest) would then wait for
# them. So the server is started here, detached, staying 30 s after its last program, and when it
# is a fresh one, Wine's background processes are started through wineboot with no output at all.
# A lock makes programs started at the same time wait until that is done.
export WINEDEBUG=-all
WINEPREFIX="$1"
export WINEPREFIX
shift
{
  flock 9
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then  # fails when a server already runs
    wine wineboot.exe </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>>"$WINEPREFIX/wine-run.lock"
exec wine "$@"
