#!/bin/sh
# Checks what the README files, the manual page and the learning path say
# of the programs' timing and limits against the figures themselves, the
# way check-learning-path.sh checks the diff sizes:
#
#   check-claims.sh SOURCE_DIR WINDOWS_CLIENT
#
# WINDOWS_CLIENT is a Windows-line program built for Linux.  The figures:
#   - a limit quoted as `NAME` (N ms), `NAME` (N) or `NAME`, N ms is the
#     value of every definition of NAME in the programs and core/;
#   - how soon a client tries again.  The Linux lines wait REOPEN_DELAY
#     after a refused or lost connection, as their stage files define it.
#     The Windows line's gap between refused attempts is measured: its
#     client runs against a port where nobody listens, and the gap is the
#     time between two of its "connect try" lines.  Its attempt after a
#     lost connection is measured too, against a listener that closes every
#     connection after 1.5 s: the time from the warning to the next try.  An
#     attempt that found no address waits RETRY_DELAY on the Windows line.
#   - a limit given in words ("every 40 ms" of the keyboard, "a chunk is at
#     most 1460 bytes", "10 connection slots", "descriptors below 64",
#     "the first 79 characters", a peer that "takes nothing for one second",
#     the Windows relay offering "the rest every 10 ms")
#     is the value the sources define for it;
#   - a program file quoted with its size, `native/chat-nix-0.cpp` ...
#     (N lines), has N lines;
#   - the list of core/ in README.md names every file there.
#
# A timing claim is a sentence that says a client tries again (or a
# "connect try" line, an attempt made again, a retry), for a refused
# connect, a lost connection or an attempt with no address.  Each of its
# comma-separated clauses that gives a time ("at once", "about once a
# second", "five seconds later", "every 5 s", "1000 ms") claims it for the
# line the clause names, else for the one named last before it in the
# sentence, else for the one its paragraph names first, else for its
# section's; a claim that names no line holds for every line.  A clause about the next address of a lookup, or about
# Wine or the .exe files (whose runtime keeps its own timing), claims
# nothing here.  A claim holds when it is within half of the figure; "at
# once" within 200 ms.
#
# Every fault is reported; the status is 1 if there was any.
set -u
src=$1
win_client=$2
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -z "${listener:-}" ] || kill "$listener" 2>/dev/null' EXIT

case $0 in
*/*) . "${0%/*}/test-port.sh" ;;
*) . ./test-port.sh ;;
esac

fail() {
    echo "FAIL: $*"
    status=1
}

# sources [DIR...]: the programs of these directories and core/, or of every
# line.
sources() {
    if [ $# -eq 0 ]; then
        set -- native console-port windows
    fi
    for dir in "$@"; do
        cat "$src/$dir"/*.cpp
    done
    cat "$src"/core/*
}

# define NAME [DIR...]: the one value every definition of NAME gives
# (#define NAME N, or a constant NAME = N) in the programs of these
# directories and core/, or nothing when there is none or they differ.
define() {
    name=$1
    shift
    values=$(sources "$@" | sed -n -e "s/^#define $name \([0-9][0-9]*\).*/\1/p" \
        -e "s/^.*[^A-Za-z0-9_]$name *= *\([0-9][0-9]*\) *;.*/\1/p" | sort -u)
    case $values in
    *[!0-9]*) ;;
    *) printf '%s' "$values" ;;
    esac
}

# Milliseconds since an arbitrary start, as integers.
now_ms() {
    t=$(date +%s%N)
    echo $((t / 1000000))
}

# stamp TRIES: each line of standard input, after the time it was read at,
# up to the TRIES-th "connect try" line.
stamp() {
    n=0
    while [ "$n" -lt "$1" ] && IFS= read -r line; do
        printf '%s %s\n' "$(now_ms)" "$line"
        case $line in
        *"connect try"*) n=$((n + 1)) ;;
        esac
    done
}

# run_client PORT TRIES FILE: the Windows client against 127.0.0.1 PORT until
# it has printed TRIES "connect try" lines (10 s at most), each line stamped
# into FILE; then it is ended, by its process id.  Its standard input is a
# FIFO this script holds open: the end of the keyboard would end it.
run_client() {
    [ -p "$work/keyboard" ] || mkfifo "$work/keyboard"
    exec 8<>"$work/keyboard"
    rm -f "$work/client"
    {
        timeout 10 "$win_client" c 127.0.0.1 "$1" <"$work/keyboard" 8<&- 2>&1 &
        echo $! >"$work/client"
        wait
    } | {
        stamp "$2"
        while [ ! -s "$work/client" ]; do
            sleep 0.1
        done
        kill "$(cat "$work/client")"
    } >"$3"
    exec 8<&-
}

# The Windows line's gap between refused attempts: the client against a
# port with no listener, from its first try to its fourth.
measure_refused_gap() {
    reserve_port
    run_client "$port" 4 "$work/refused"
    exec 9<&-
    awk '/connect try/ { t[n++] = $1 }
         END { if (n >= 3) printf "%d", (t[n - 1] - t[0]) / (n - 1) }' "$work/refused"
}

# The Windows line's attempt after a lost connection: a listener that takes
# every connection and closes it after 1.5 s, a connection that had lived
# (one lost within a second of its try waits out that second, as a refused
# one does); the longest time from the client's warning to its next try.
measure_lost_gap() {
    command -v python3 >/dev/null 2>&1 || return 0
    reserve_port
    python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c = s.accept()[0]
    time.sleep(1.5)
    c.close()
' "$port" 2>/dev/null &
    listener=$!
    wait_listening "$port"
    run_client "$port" 4 "$work/lost"
    kill "$listener" 2>/dev/null
    wait "$listener" 2>/dev/null
    listener=
    exec 9<&-
    awk '/connect fail/ { warned = $1; next }
         /connect try/ && warned != "" { gap = $1 - warned; if (gap > worst) worst = gap; n++; warned = "" }
         END { if (n >= 1) printf "%d", worst }' "$work/lost"
}

# The texts, one paragraph to a line: "FILE<TAB>KIND<TAB>TEXT", KIND para,
# head (a heading) or code (a line of a code block, read for the line it
# names but claiming nothing).
markdown_paragraphs() {
    awk -v file="$1" '
    function flush() { if (para != "") print file "\tpara\t" para; para = "" }
    /^```/ { flush(); fenced = !fenced; next }
    fenced || /^    / && (blank || code) { flush(); print file "\tcode\t" $0; code = 1; blank = 0; next }
    /^#/ { flush(); print file "\thead\t" $0; code = blank = 0; next }
    /^ *$/ { flush(); blank = 1; code = 0; next }
    /^\|/ { flush(); print file "\tpara\t" $0; blank = code = 0; next }
    /^ *([-*]|[0-9]+\.) / { flush() }
    { sub(/^ +/, ""); para = para == "" ? $0 : para " " $0; blank = code = 0 }
    END { flush() }' "$2"
}

# The manual page as a reader sees it: no line breaks within a paragraph, a
# heading or a tag on a line of its own.
man_paragraphs() {
    groff -man -Tascii -P-cbou -rLL=5000n -rHY=0 "$2" 2>/dev/null |
        awk -v file="$1" '
    function flush() { if (para != "") print file "\tpara\t" para; para = "" }
    /^[A-Z]/ || /^   [A-Z]/ { flush(); print file "\thead\t" $0; next }
    /^ *$/ { flush(); next }
    { gsub(/^ +| +$/, ""); para = para == "" ? $0 : para " " $0 }
    END { flush() }'
}

texts() {
    for doc in README.md docs/learning-path.md windows/README.md console-port/README.md; do
        markdown_paragraphs "$doc" "$src/$doc"
    done
    man_paragraphs man/chat.1 "$src/man/chat.1"
}

# The timing claims and the quoted limits, one a line:
#   claim FILE LINE EVENT MS TEXT      LINE windows, linux or all
#   limit FILE NAME VALUE
#   length FILE PROGRAM LINES
#   figure FILE KEY VALUE TEXT         a limit given in words
#   bad FILE WHY
claims() {
    texts | awk -F '\t' '
    function line_of(s) {
        if (s ~ /Wine|\.exe/) return "exe"
        w = s ~ /Windows|chat-win/
        l = s ~ /Linux lines?|native|console-port|chat-nix|chat-kbd/
        if (w && l) return "both"
        return w ? "windows" : l ? "linux" : ""
    }
    # The first or the last line a text names, scanning its clauses in order.
    function named_line(s, first,   n, part, i, found, x) {
        n = split(s, part, /, | \(|\) /)
        found = ""
        for (i = 1; i <= n; i++) {
            x = line_of(part[i])
            if (x == "" || x == "both" || x == "exe") continue
            found = x
            if (first) break
        }
        return found
    }
    # The time a clause gives, in ms, or -1; the earliest phrase counts.
    function timing(s,   best, at, v, m) {
        gsub(/[0-9.]+ s of CPU/, "", s)
        best = -1; at = length(s) + 1
        if (match(s, /(^|[^a-z])(at once|immediately|over and over|fills with)/) && RSTART < at) { at = RSTART; best = 0 }
        if (match(s, /[0-9]+ ?ms/) && RSTART < at) { at = RSTART; v = substr(s, RSTART, RLENGTH); sub(/ ?ms/, "", v); best = v + 0 }
        if (match(s, /(^|[^0-9.])[0-9]+(\.[0-9]+)? ?s( |$|[,.;)])/) && RSTART < at) {
            at = RSTART; v = substr(s, RSTART, RLENGTH); gsub(/[^0-9.]/, "", v); best = v * 1000 }
        if (match(s, /five seconds/) && RSTART < at) { at = RSTART; best = 5000 }
        if (match(s, /(a|one) second|once a second|every second/) && RSTART < at) { at = RSTART; best = 1000 }
        return best
    }
    function refused(s) { return s ~ /refus|server is down|server down|connect fails/ }
    function lost(s) { return s ~ /lost|loss|breaks|goes away|relay stops|connection has ended/ }
    function event_of(s) {
        if (s ~ /no address|no name|no route|stop(s|ped) resolving/) return "noaddr"
        if (refused(s)) return "refused"
        if (lost(s)) return "lost"
        return ""
    }
    # A clause that gives the time of the try itself, not of something else
    # the sentence tells (a close, a refusal).
    function tells_when(s) {
        if (s ~ /itself|as its own/) return 0 # a client connected to itself is closed at once
        return retry(s) || s ~ /later|apart|every|once a second|over and over|fills with|^(and )?(on|for) the .*line/
    }
    function retry(s) {
        return s ~ /(^|[^a-z])(tr(y|ies|ied)|retr(y|ies|ied)|connects? again|made again|attempts (come|are))([^a-z]|$)/
    }
    # The sentences of a paragraph into sentence[], their count returned: a
    # sentence ends at a semicolon, or at a full stop before a capital letter
    # or a quote, not inside "..." nor an address such as 127.0.0.1.
    function sentences(p,   n) {
        n = 0
        gsub(/; +/, ";\001", p)
        while (match(p, /[^.]\. +[A-Z`(|-]|\001/)) {
            if (substr(p, RSTART, 1) == "\001") {
                sentence[++n] = substr(p, 1, RSTART - 1)
                p = substr(p, RSTART + 1)
            } else {
                sentence[++n] = substr(p, 1, RSTART + 1)
                p = substr(p, RSTART + RLENGTH - 1)
            }
        }
        sentence[++n] = p
        return n
    }
    # The limits the texts give in words: a phrase, and the figure it names.
    BEGIN {
        n_phrases = split("tick|keyboard[a-z ]* every [0-9]+ ?ms\n" \
            "tick|[0-9]+ ?ms tick\n" \
            "reconnect|[0-9]+ ?s reconnection\n" \
            "chunk|chunk is at most [0-9]+ bytes\n" \
            "chunk|[0-9]+-byte chunk\n" \
            "look|[0-9]+ bytes per look\n" \
            "slots|[0-9]+ connection slots\n" \
            "timers|[0-9]+ timers\n" \
            "descriptors|descriptors below [0-9]+\n" \
            "handles|handle( value)?s? below [0-9]+\n" \
            "text|keeps the first [0-9]+ characters\n" \
            "text|the [0-9]+ characters (it|a client) keeps\n" \
            "text|longer than [0-9]+ characters\n" \
            "stall|tak(e|es|en) nothing( of (a|the) chunk)? for (one|a) second\n" \
            "stall|tak(e|es|en) nothing( of (a|the) chunk)? for [0-9]+ ?ms\n" \
            "offer|the rest every [0-9]+ ?ms", phrase, "\n")
    }
    function figures(text, file,   i, key, re, rest, m, v) {
        for (i = 1; i <= n_phrases; i++) {
            key = phrase[i]; sub(/\|.*/, "", key)
            re = phrase[i]; sub(/^[^|]*\|/, "", re)
            rest = text
            while (match(rest, re)) {
                m = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
                v = m
                if (match(v, /[0-9]+/)) v = substr(v, RSTART, RLENGTH)
                else v = 1000 # one second
                print "figure", file, key, v, m
            }
        }
    }
    $1 != file { file = $1; section = "" }
    $2 == "head" { section = named_line($3, 1); next }
    $2 == "code" { x = named_line($3, 0); if (x != "") section = x; next }
    {
        text = $3
        while (match(text, /`[A-Z][A-Z_0-9]*`( \(|, )[0-9]+( ms)?[),]/)) {
            m = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
            name = m; sub(/^`/, "", name); sub(/`.*/, "", name)
            v = m; sub(/^`[A-Z_0-9]*`[ (,]*/, "", v); sub(/[^0-9].*/, "", v)
            print "limit", file, name, v
        }
        text = $3
        while (match(text, /`(native|console-port|windows)\/chat-[a-z]+-[0-9]+\.cpp` [^()`]*\([0-9]+ lines\)/)) {
            m = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
            path = m; sub(/^`/, "", path); sub(/`.*/, "", path)
            v = m; sub(/.*\(/, "", v); sub(/ lines\)/, "", v)
            print "length", file, path, v
        }
        figures($3, file)
        # A paragraph speaks of the line it names first, else of its section.
        topic = named_line($3, 1)
        if (topic == "") topic = section
        n = sentences($3)
        for (i = 1; i <= n; i++) {
            s = sentence[i]
            said = topic
            ev = event_of(s)
            checked = retry(s) && ev != ""
            c = split(s, clause, /, /)
            for (j = 1; j <= c; j++) {
                x = line_of(clause[j])
                if (x != "" && x != "both" && x != "exe") said = x
                if (!checked || !tells_when(clause[j]) || clause[j] ~ /next address/ || x == "exe")
                    continue
                ms = timing(clause[j])
                if (ms < 0) continue
                if (x == "both") { print "bad", file, "one clause names two lines: " clause[j]; continue }
                print "claim", file, (said == "" ? "all" : said), (refused(s) && lost(s) ? "mixed" : ev), ms, clause[j]
            }
        }
        x = named_line($3, 0)
        if (x != "") section = x
    }'
}

# holds CLAIMED FIGURE: the claim is within half of the figure.
holds() {
    if [ "$1" -eq 0 ]; then
        [ "$2" -lt 200 ]
    else
        [ $(($2 * 2)) -ge "$1" ] && [ $(($2 * 2)) -le $(($1 * 3)) ]
    fi
}

pause=$(define REOPEN_DELAY)
retry_delay=$(define RETRY_DELAY)
[ -n "$pause" ] || fail "REOPEN_DELAY has no one value in the sources"
[ -n "$retry_delay" ] || fail "RETRY_DELAY has no one value in the sources"
refused_gap=$(measure_refused_gap)
[ -n "$refused_gap" ] || fail "the Windows client made fewer than three tries against a closed port: $(cat "$work/refused")"
lost_gap=$(measure_lost_gap)
if [ -z "$lost_gap" ] && command -v python3 >/dev/null 2>&1; then
    fail "the Windows client tried no more against a listener that closes at once: $(cat "$work/lost")"
fi
echo "figures: REOPEN_DELAY ${pause:-?} ms, RETRY_DELAY ${retry_delay:-?} ms," \
    "Windows line measured: ${refused_gap:-?} ms between refused attempts," \
    "${lost_gap:-not measured} ms from a lost connection to the next try"

# figure LINE EVENT: the figure a claim is checked against, empty if none.
figure() {
    case $1:$2 in
    linux:*) echo "$pause" ;;
    windows:refused) echo "$refused_gap" ;;
    windows:lost) echo "$lost_gap" ;;
    windows:noaddr) echo "$retry_delay" ;;
    esac
}

# check_claim LINE EVENT MS TEXT: one claim against its figure.
check_claim() {
    want=$(figure "$1" "$2")
    [ -n "$want" ] || return 0
    case $2 in
    refused) after="a refused connect" ;;
    lost) after="a lost connection" ;;
    noaddr) after="an attempt with no address" ;;
    esac
    if holds "$3" "$want"; then
        echo "ok: $file: $1 line, after $after, $3 ms: $4"
    else
        fail "$file: $1 line, after $after: \"$4\" says $3 ms, the figure is $want ms"
    fi
}

# limit_of KEY: the figure a limit given in words names, from the sources.
limit_of() {
    case $1 in
    tick) define TICK ;;
    chunk) define CHUNK ;;
    look) chunk=$(define CHUNK) && [ -n "$chunk" ] && echo $((chunk - 1)) ;;
    slots) define CONNMAX ;;
    timers) define TIMERMAX ;;
    descriptors) define FDMAX native console-port ;;
    handles) define FDMAX windows ;;
    text) text=$(define TEXTMAX) && [ -n "$text" ] && echo $((text - 1)) ;;
    stall) define RELAY_STALL ;;
    offer) define RETRY ;;
    reconnect) pause=$(define REOPEN_DELAY) && [ -n "$pause" ] && echo $((pause / 1000)) ;;
    esac
}

claims >"$work/claims"
while read -r kind file a b c rest; do
    case $kind in
    bad)
        fail "$file: $a $b $c $rest"
        ;;
    limit)
        value=$(define "$a")
        if [ "$value" != "$b" ]; then
            fail "$file: \`$a\` quoted as $b, the sources define ${value:-no one value}"
        fi
        ;;
    figure)
        want=$(limit_of "$a")
        if [ "$want" != "$b" ]; then
            fail "$file: \"$c $rest\" says $b, the sources give ${want:-no one value}"
        fi
        ;;
    length)
        measured=$(wc -l <"$src/$a" 2>/dev/null)
        if [ "$measured" != "$b" ]; then
            fail "$file: $a quoted as $b lines, it has ${measured:-no} lines"
        fi
        ;;
    claim)
        lines=$a
        [ "$lines" = all ] && lines="linux windows"
        for line in $lines; do
            if [ "$b" = mixed ]; then
                # Said of a refused and a lost connection at once.
                check_claim "$line" refused "$c" "$rest"
                check_claim "$line" lost "$c" "$rest"
            else
                check_claim "$line" "$b" "$c" "$rest"
            fi
        done
        ;;
    esac
done <"$work/claims"

# README's list of core/: the paragraph that starts it names every file.
core_list=$(markdown_paragraphs README.md "$src/README.md" | awk -F '\t' '$2 == "para" && $3 ~ /`core\/` holds/ { print $3 }')
[ -n "$core_list" ] || fail "README.md: no paragraph says what \`core/\` holds"
for path in "$src"/core/*; do
    name=${path##*/}
    [ "$name" = CMakeLists.txt ] && continue
    stem=${name%.*}
    case $core_list in
    *"\`$name\`"* | *"\`$stem\`"* | *"\`$stem."*) ;;
    *) fail "README.md: the list of \`core/\` leaves out $name" ;;
    esac
done
exit $status
