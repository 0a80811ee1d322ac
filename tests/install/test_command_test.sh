#!/bin/sh
# The test command's lanes, run with a stand-in ctest that fails the lanes
# it is told to: a failed lane never stops the others, every failed test is
# listed at the end, and the status says whether any lane failed.  The Wine
# lane runs its failures again only on a sign of Wine's server.
#   test_command_test.sh SCRIPT   (SCRIPT: the repository's scripts/test)
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/repo/scripts" "$work/bin"
cp "$script" "$work/repo/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/install-deps"
printf '#!/bin/sh\nmkdir -p build\nexit 0\n' >"$work/bin/cmake"
# ctest: names its lane in calls.log; a lane named in $FAIL fails one test,
# named after the lane, and writes what $WINE_SIGN says to the test log.
cat >"$work/bin/ctest" <<'CTEST'
#!/bin/sh
lane=unknown
for a; do
    case $a in
    wine\|course) lane=linux ;;
    course) lane=course ;;
    wine) lane=wine ;;
    --rerun-failed) lane=rerun ;;
    esac
done
echo "$lane" >>../calls.log
mkdir -p Testing/Temporary
printf '%s\n' "${WINE_SIGN:-}" >Testing/Temporary/LastTest.log
case " $FAIL " in
*" $lane "*)
    echo "7:$lane.SomeTest/row" >Testing/Temporary/LastTestsFailed.log
    exit 8
    ;;
esac
rm -f Testing/Temporary/LastTestsFailed.log
CTEST
chmod +x "$work/repo/scripts/test" "$work/repo/scripts/install-deps" "$work/bin/cmake" "$work/bin/ctest"

# case NAME FAIL WINE_SIGN STATUS CALLS LISTED: one run of the command.
case_() {
    name=$1
    rm -rf "$work/repo/build" "$work/repo/calls.log"
    out=$(cd "$work/repo" && FAIL=$2 WINE_SIGN=$3 PATH="$work/bin:$PATH" sh scripts/test 2>&1)
    status=$?
    calls=$(tr '\n' ' ' <"$work/repo/calls.log")
    listed=$(printf '%s\n' "$out" | sed -n 's/^  \(.*\.SomeTest\/row\)$/\1/p' | tr '\n' ' ')
    if [ "$status" -eq "$4" ] && [ "$calls" = "$5" ] && [ "$listed" = "$6" ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name: status $status, lanes run: $calls, listed: $listed"
        printf '%s\n' "$out"
        failures=$((failures + 1))
    fi
}

sign="wine client error: read: recvmsg: Connection reset by peer"
case_ "every lane green: status 0" "" "" 0 "linux course wine " ""
case_ "the Linux lane red: the others still run" "linux" "" 1 "linux course wine " "linux.SomeTest/row "
case_ "two lanes red: both listed" "linux wine" "" 1 "linux course wine " \
    "linux.SomeTest/row wine.SomeTest/row "
case_ "the course red alone" "course" "" 1 "linux course wine " "course.SomeTest/row "
case_ "a Wine failure with a sign of its server: run again, green" "wine" "$sign" 0 \
    "linux course wine rerun " ""
case_ "a Wine failure that stays, with the sign: twice again, then listed" "wine rerun" "$sign" 1 \
    "linux course wine rerun rerun " "rerun.SomeTest/row "
case_ "a Wine failure without a sign: not run again" "wine" "" 1 "linux course wine " \
    "wine.SomeTest/row "
[ "$failures" -eq 0 ]
