#!/bin/sh
# Runs one Windows test program under Wine, in the build tree's own prefix.
#   wine-run.sh PREFIX --prepare     create the prefix (once per build tree)
#   wine-run.sh PREFIX --shutdown    stop the prefix's wineserver
#   wine-run.sh PREFIX PROGRAM ARGS  run a program
set -eu
export WINEPREFIX="$1"
shift
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko download prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Nobody sits at this prefix's screen: a message box must get no answer at once,
# as the tests expect, even when whoever runs them has a display. With one, the
# uninstall's question waited for a click for good. Tests that answer boxes run
# on a virtual display of their own (answer_boxes.sh).
unset DISPLAY WAYLAND_DISPLAY

start_helpers() {
    # Wine's helper processes (wineserver, services, explorer) outlive the program.
    # Started here with their streams on /dev/null, they do not hold the test's
    # output pipe open, which would stall ctest until they exit.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

case "${1:-}" in
--prepare)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    [ -f "$WINEPREFIX/system.reg" ]
    ;;
--shutdown)
    wineserver -k 2>/dev/null || true
    ;;
*)
    start_helpers
    exec wine "$@"
    ;;
esac
