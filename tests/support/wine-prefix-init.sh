#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX ready for the wine lane, and
# ends only once it can run what the lane's tests run.  The prefix's server
# starts here, apart from every test, and outlives the last Wine program by
# 120 s, so that a pause between tests keeps it; it needs the prefix's
# directory, which wineboot then fills.  Then a Windows program starts and
# ends in it; with a console typer given, a line is typed through the typer
# into that program and must come back: on a new machine the first console
# takes seconds to take keys, which no test should count as its own.  No
# time bound here but the fixture's timeout.  All output goes to LOG, with
# the seconds each step took, and is shown when a step fails.
#   wine-prefix-init.sh WINESERVER WINE LOG ECHO [TYPER]
server=$1 wine=$2 log=$3 echo=$4 typer=${5-}

started=$(date +%s)
took() {
    now=$(date +%s)
    echo "wine-prefix-init: $1 took $((now - started)) s" >>"$log"
    started=$now
}

failed() {
    echo "wine-prefix-init: $1" >>"$log"
    cat "$log"
    exit 1
}

"$server" -k 2>/dev/null
mkdir -p "$WINEPREFIX" || failed "no prefix directory"
# Appended to by all, so that the server's own late lines (a failed
# assertion, its objects left at its end) overwrite nothing.
: >"$log"
"$server" -p120 </dev/null >>"$log" 2>&1 || failed "the server did not start"
"$wine" wineboot --init </dev/null >>"$log" 2>&1 || failed "wineboot failed"
took wineboot
if [ -z "$typer" ]; then
    "$wine" "$echo" </dev/null >>"$log" 2>&1 || failed "a Windows program failed"
    took "a Windows program"
    exit 0
fi
echoed=$(echo ready | "$wine" "$typer" "$echo" 2>>"$log") || failed "the typer failed"
echo "$echoed" >>"$log"
took "a line typed and echoed"
case $echoed in
*ready*) exit 0 ;;
*) failed "the typed line did not come back" ;;
esac
