#!/bin/sh
# Runs scripts/demo detached and checks what its four panes show.
#
#   demo_test.sh play DEMO BUILD PROGRAM   the whole demonstration for one program
#   demo_test.sh refusals DEMO BUILD       what the script must refuse
#
# DEMO is the script, BUILD a build directory holding the programs.  Every
# run has a tmux server of its own (tmux -L), a session name of its own and
# a free port, reserved as the other tests reserve theirs, so parallel runs
# never meet.  It ends only that session, and a relay it started itself.
# Exit status 77: tmux is missing, the test is skipped.
set -u

mode=$1 demo=$2 build=$3 prog=${4:-}
socket=chat-demo-test-$$
session=demo-$$
failures=0

command -v tmux >/dev/null 2>&1 || {
    echo "tmux is not installed: skipped (scripts/install-deps demo installs it)"
    exit 77
}

tm() { tmux -L "$socket" "$@"; }

# The tmux server of this run goes with its last session; its socket file
# stays behind unless removed.
cleanup() {
    tm kill-session -t "=$session" 2>/dev/null
    [ -z "${relay_pid:-}" ] || kill "$relay_pid" 2>/dev/null
    tries=25
    while tm list-sessions >/dev/null 2>&1 && [ "$tries" -gt 0 ]; do
        tries=$((tries - 1))
        sleep 0.2
    done
    tm list-sessions >/dev/null 2>&1 || rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket"
}
trap cleanup EXIT

check() { # check DESCRIPTION COMMAND...: one assertion
    what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}

# The port helpers, beside this script.
case $0 in
*/*) . "${0%/*}/test-port.sh" ;;
*) . ./test-port.sh ;;
esac

# The pane whose title begins with this name.
pane_of() {
    tm list-panes -s -t "=$session" -F '#{pane_title}|#{pane_id}' |
        sed -n "s/^$1: [^|]*|//p"
}

text_of() { tm capture-pane -p -J -S - -t "$(pane_of "$1")" | grep -v '^$'; }

# lines NAME TEXT: how many lines of that pane contain the text.
lines() { text_of "$1" | grep -c -F -- "$2"; }
shows() { [ "$(lines "$1" "$2")" -ge "${3:-1}" ]; }
lacks() { [ "$(lines "$1" "$2")" -eq 0 ]; }

# warned_once NAME: a Windows client warns once of the lost relay, and
# again only if its immediate retry was accepted and dropped: a relay killed
# by a signal has its descriptors closed by the system, the newest first, so
# its peers go before its listener and a retry can still land in the
# listener's queue.  The refused tries after that (at least one, besides the
# last, which reaches the relay back) are never warned.
warned_once() {
    text_of "$1" | awk '
        /WW / {
            if (!lost) { lost = 1; next }
            if (tries == 1 && !dropped && last == "try") { dropped = 1; last = "WW"; next }
            bad = 1
        }
        lost && /connect try/ { tries++; last = "try" }
        END { exit !(lost && !bad && tries - dropped >= 2) }'
}

# Nothing of ours on this port runs any more (the session took its programs).
programs_gone() {
    tries=25
    while for f in /proc/[0-9]*/cmdline; do
        tr '\0' ' ' 2>/dev/null <"$f"
        echo
    done | grep -E -q -- " (c 127[.]0[.]0[.]1 $port|s $port 127[.]0[.]0[.]1) \$"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.2
    done
}

play() {
    reserve_port
    stage=${prog##*-}
    started=$(date +%s)
    out=$(timeout 150 sh "$demo" -d -n -b "$build" -L "$socket" -s "$session" "$prog" "$port" 2>&1)
    status=$?
    played=$(($(date +%s) - started))
    printf '%s\n' "$out"
    check "the demo ends with status 0" [ "$status" -eq 0 ]
    [ "$status" -eq 0 ] || return

    check "four panes: relay, alice, bob, carol" \
        [ "$(tm list-panes -s -t "=$session" -F '#{pane_title}' | cut -d: -f1 | tr '\n' ' ')" \
        = "relay alice bob carol " ]
    # Repeated lines once, with their count: a client prints a connect try
    # line at every attempt while the relay is away.
    for name in relay alice bob carol; do
        echo "---- $name"
        text_of "$name" | uniq -c
    done

    check "the relay listened twice" shows relay "listen on socket" 2
    check "alice's greeting reached bob and carol" \
        eval 'shows bob "hi, this is alice" && shows carol "hi, this is alice"'
    check "bob's greeting reached alice and carol" \
        eval 'shows alice "bob here" && shows carol "bob here"'
    check "carol's greeting reached alice and bob" \
        eval 'shows alice "carol too" && shows bob "carol too"'
    # A client sees its own line once, as typed: the relay never sends it back.
    check "no greeting came back to its sender" eval '[ "$(lines alice "hi, this is alice")" -eq 1 ] &&
        [ "$(lines bob "bob here")" -eq 1 ] && [ "$(lines carol "carol too")" -eq 1 ]'

    if [ "$stage" = 0 ]; then
        # The Linux lines say EE first; the Windows line fails its read check.
        case $prog in
        chat-win-*) error="Assertion failed: rv > 0" ;;
        *) error="EE client_handle: connect fail" ;;
        esac
        for name in alice bob carol; do
            check "$name ends with the stage-0 error" \
                eval "shows $name '$error' && shows $name 'ended (status 1)'"
        done
        check "no line after the restart" lacks bob "back again"
    else
        for name in alice bob carol; do
            check "$name warns of the lost relay and stays" \
                eval "shows $name 'WW ' && shows $name 'connect fail' && lacks $name 'ended (status'"
        done
        check "the three clients reconnected" shows relay "new connection" 6
        # The Windows line tries about once a second while the relay is away,
        # the Linux lines every five seconds: never more tries than seconds.
        for name in alice bob carol; do
            check "$name tried at most once a second ($played s)" \
                eval "[ \"\$(lines $name 'connect try')\" -le $((played + 2)) ]"
        done
        check "after the restart alice's line reached bob and carol" \
            eval 'shows bob "back again, alice here" && shows carol "back again, alice here"'
        case $prog in
        chat-win-*)
            check "the Windows line announces no connect success" lacks alice "connect success"
            for name in alice bob carol; do
                check "$name warns of the lost relay, and of no refused try after it" \
                    warned_once "$name"
            done
            ;;
        *)
            check "a refused attempt, 5 s on, before the relay was back" \
                shows alice "Connection refused"
            check "alice connected twice" shows alice "connect success" 2
            ;;
        esac
    fi

    tm kill-session -t "=$session"
    check "the session has ended" eval '! tm has-session -t "=$session" 2>/dev/null'
    check "no program of the demo runs any more" programs_gone
}

# run ARGS...: the demo's output in $out and its exit status in $status.
run() {
    out=$(timeout 60 "$@" 2>&1)
    status=$?
}
said() { printf '%s\n' "$out" | grep -q -- "$1"; }

refusals() {
    run sh "$demo" -n -b "$build" chat-nix-9
    check "an unknown program: status 2 and the usage" \
        eval '[ "$status" -eq 2 ] && said "^usage: scripts/demo"'
    run sh "$demo" -n -b "$build" chat-kbd-4
    check "no console-port stage 4: status 2" [ "$status" -eq 2 ]
    run sh "$demo" -n -b "$build" 8 70000
    check "a port out of range: status 2" [ "$status" -eq 2 ]
    run sh "$demo" -n -b "$build" -s "no:colons"
    check "a session name tmux would misread: status 2" [ "$status" -eq 2 ]

    run env PATH=/nonexistent /bin/sh "$demo" -n -b "$build"
    check "without tmux: status 1, pointing to install-deps" \
        eval '[ "$status" -eq 1 ] && said "scripts/install-deps demo"'

    # Someone else's session of that name is left as it is.
    tm new-session -d -s "$session" sleep 60
    run sh "$demo" -d -n -b "$build" -L "$socket" -s "$session"
    check "a session of that name exists: status 1, and why" \
        eval '[ "$status" -eq 1 ] && said "exists already"'
    check "that session is untouched, its one pane still running" \
        [ "$(tm list-panes -s -t "=$session" -F '#{pane_dead}#{pane_current_command}')" = 0sleep ]
    tm kill-session -t "=$session"

    # A port another relay holds: the demo stops and ends its own session.
    reserve_port
    "$build/native/chat-nix-8" s "$port" 127.0.0.1 </dev/null >/dev/null 2>&1 &
    relay_pid=$!
    wait_listening "$port"
    run sh "$demo" -d -n -b "$build" -L "$socket" -s "$session" 8 "$port"
    printf '%s\n' "$out"
    check "a taken port: status 1, and why" eval '[ "$status" -eq 1 ] && said "does not listen"'
    check "a taken port: the demo's session is gone" \
        eval '! tm has-session -t "=$session" 2>/dev/null'
    check "the other relay still runs" kill -0 "$relay_pid"
}

case $mode in
play) play ;;
refusals) refusals ;;
*)
    echo "usage: demo_test.sh play DEMO BUILD PROGRAM | refusals DEMO BUILD"
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
