#!/bin/sh
# Checks of the manual page chat(1) against the formatter, the sources and the
# built programs, one kind per command:
#
#   check-page.sh format PAGE PROGRAM...
#       groff warns about nothing, and the whatis line names every program;
#   check-page.sh diagnostics PAGE SOURCE_DIR
#       every "II"/"WW"/"EE" format of the programs and every check that ends
#       a program in order is documented, and the page's sample lines are
#       ones the programs can print, with the right source lines;
#   check-page.sh usage PAGE SOURCE_DIR BINARY...
#       the usage text, the synopsis and the report of a failed check are
#       what the built programs print;
#   check-page.sh tree PAGE MAN_DIR PROGRAM...
#       the build's man1/ holds the page compressed and a link to it for
#       every program, and man finds the page under each name.
#
# Every fault is reported; the status is 1 if there was any.
set -u

failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page as a reader sees it, as plain text: lines wide enough that no
# sample breaks, no hyphenation, each line trimmed, runs of blanks made one.
render() {
    groff -man -Tascii -P-cbou -rLL=250n -rHY=0 "$@" | sed -e 's/^ *//' -e 's/ *$//' | tr -s ' '
}

# The page's displays (.EX ... .EE) alone, rendered the same way.
render_displays() {
    { echo '.TH X 1'; sed -n '/^\.EX$/,/^\.EE$/p' "$1"; } | render
}

# has_line TEXT FILE: TEXT is a whole line of FILE.
has_line() {
    grep -qxF -- "$1" "$2"
}

# has_call TEXT FILE: a line of FILE is TEXT followed by ": " and an error
# text, as perror prints a failed call.
has_call() {
    TEXT="$1: " awk 'index($0, ENVIRON["TEXT"]) == 1 { found = 1 } END { exit !found }' "$2"
}

# has_block LINES FILE: the lines of LINES stand in FILE one after another.
has_block() {
    awk 'NR == FNR { want[n++] = $0; next }
         { seen[m++] = $0 }
         END {
             for (i = 0; i + n <= m; i++) {
                 for (j = 0; j < n && seen[i + j] == want[j]; j++)
                     ;
                 if (j == n)
                     exit 0
             }
             exit 1
         }' "$1" "$2"
}

# section NAME FILE: the lines of one section of the rendered page.
section() {
    NAME=$1 awk '/^[A-Z][A-Z ]*$/ { inside = ($0 == ENVIRON["NAME"]); next } inside' "$2"
}

# The program sources, every line.
sources() {
    cat "$1"/native/*.cpp "$1"/console-port/*.cpp "$1"/windows/*.cpp
}

check_format() {
    page=$1
    shift
    groff -ww -man -z "$page" >"$work/warnings" 2>&1
    [ -s "$work/warnings" ] && fail "groff warns about the page:" && cat "$work/warnings"
    # man as Debian's package checker runs it on every page.
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$work/warnings"
    [ -s "$work/warnings" ] && fail "man warns about the page:" && cat "$work/warnings"
    lexgrog "$page" >"$work/whatis" || fail "lexgrog finds no whatis line"
    for name in chat "$@"; do
        grep -qF "\"$name - " "$work/whatis" || fail "the whatis line does not name $name"
    done
}

# The formats of the diagnostic lines in the sources, one a line: the
# formatted ones with their "\n", the perror texts without.
diagnostic_formats() {
    sources "$1" | grep -o '"\(II\|WW\|EE\) [^"]*"' | sed -e 's/^"//' -e 's/"$//' | sort -u
}

# The conditions of the checks that end a program in order, as their reports
# quote them.
exit_checks() {
    sources "$1" | sed -n 's/.*CHECK_EXIT(\(.*\));.*/\1/p' | sed 's/\\"/"/g' | sort -u
}

# The formats as anchored extended expressions, one a line, for grep -x -f.
format_patterns() {
    # shellcheck disable=SC2016 # the $ is the regular expression's
    sed -e 's/[][\.*^$(){}+?|]/\\&/g' \
        -e 's/%s/.*/g' -e 's/%d/-?[0-9]+/g' -e 's/%llu/[0-9]+/g' -e 's/%lld/-?[0-9]+/g' \
        -e 'tx' -e ':x' -e 's/\\\\n$//' -e 't' -e 's/$/: .+/' "$1"
}

check_diagnostics() {
    page=$1
    src=$2
    render "$page" >"$work/page"
    render_displays "$page" >"$work/displays"

    diagnostic_formats "$src" >"$work/formats"
    [ -s "$work/formats" ] || fail "no diagnostic formats found in $src"
    while IFS= read -r format; do
        case $format in
        *'\n') has_line "${format%??}" "$work/page" || fail "not documented: $format" ;;
        *) has_call "$format" "$work/page" || fail "not documented: $format: error text" ;;
        esac
    done <"$work/formats"

    sources "$src" | grep -c 'CHECK_EXIT(' >"$work/count.all"
    sources "$src" | grep -c 'CHECK_EXIT(.*);' >"$work/count.read"
    cmp -s "$work/count.all" "$work/count.read" ||
        fail "a CHECK_EXIT call spans lines: its condition cannot be read"
    exit_checks "$src" >"$work/checks"
    [ -s "$work/checks" ] || fail "no checks found in $src"
    while IFS= read -r check; do
        has_line "$check" "$work/page" || fail "check not documented: $check"
    done <"$work/checks"

    # The sample lines of the displays must be lines the programs can print.
    format_patterns "$work/formats" >"$work/patterns"
    grep -E '^(II|WW|EE) ' "$work/displays" >"$work/samples"
    grep -Evx -f "$work/patterns" "$work/samples" >"$work/strays" &&
        fail "sample lines that no program prints:" && cat "$work/strays"
    check_report_samples "$src" "$work/displays"
}

# A sample report of a failed check names its source line: that line must
# hold the check, as the program would report it today.
check_report_samples() {
    sed -n -e "s/^chat-[a-z]*-[0-9]: \([^:]*\):\([0-9]*\): .*: Assertion \`\(.*\)' failed\.$/\1 \2 \3/p" \
        -e 's/^Assertion failed: \(.*\), file \([^,]*\), line \([0-9]*\)$/\2 \3 \1/p' "$2" \
        >"$work/reports"
    while read -r file number condition; do
        line=$(sed -n "${number}p" "$1/$file" 2>/dev/null)
        case $line in
        *"CHECK_EXIT($condition);"* | *"CHECK($condition);"*) ;;
        *) fail "sample report: line $number of $file does not hold the check $condition" ;;
        esac
    done <"$work/reports"
}

# Generalise one report of a failed check to the forms the page shows.
report_form() {
    sed -e "s/^$1: [^:]*:[0-9]*: .*: Assertion \`.*' failed\.$/program: source:number: function: Assertion \`condition' failed./" \
        -e 's/^Assertion failed: .*, file [^,]*, line [0-9]*$/Assertion failed: condition, file source, line number/'
}

# The condition and the source file that a report quotes.
report_parts() {
    sed -n -e "s/^$1: \([^:]*\):[0-9]*: .*: Assertion \`\(.*\)' failed\.$/\1 \2/p" \
        -e 's/^Assertion failed: \(.*\), file \([^,]*\), line [0-9]*$/\2 \1/p'
}

check_usage() {
    page=$1
    src=$2
    shift 2
    render "$page" >"$work/page"
    section SYNOPSIS "$work/page" >"$work/synopsis"
    : >"$work/expected-synopsis"
    for binary in "$@"; do
        name=$(basename "$binary")
        generic=$(printf '%s\n' "$name" | sed 's/-[0-9]*$/-N/')

        "$binary" </dev/null >"$work/out" 2>"$work/err"
        status=$?
        [ "$status" -eq 1 ] || fail "$name without arguments: status $status, not 1"
        [ -s "$work/out" ] && fail "$name without arguments writes to standard output"
        [ "$(wc -l <"$work/err")" -eq 6 ] || fail "$name: the usage text is not six lines"
        sed "s/$name/name/g" "$work/err" >"$work/usage"
        has_block "$work/usage" "$work/page" || {
            fail "$name: its usage text is not in the page:"
            cat "$work/usage"
        }
        sed -n "s/^usage [a-z]*: $name /$generic /p" "$work/err" >"$work/lines"
        [ -s "$work/lines" ] || fail "$name: no usage lines"
        while IFS= read -r line; do
            has_line "$line" "$work/synopsis" || fail "$name: not in the synopsis: $line"
            echo "$line" >>"$work/expected-synopsis"
        done <"$work/lines"

        # A client without a port: the report of a failed check, status 1.
        "$binary" c 127.0.0.1 </dev/null >"$work/out" 2>"$work/err"
        status=$?
        [ "$status" -eq 1 ] || fail "$name c 127.0.0.1: status $status, not 1"
        [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$name c 127.0.0.1: not one report line"
        form=$(head -n 1 "$work/err" | report_form "$name")
        has_line "$form" "$work/page" || fail "$name: report form not in the page: $(cat "$work/err")"
        head -n 1 "$work/err" | report_parts "$name" >"$work/parts"
        read -r file condition <"$work/parts" || fail "$name: unreadable report: $(cat "$work/err")"
        [ -f "$src/${file:-none}" ] || fail "$name: the report names no source file: $file"
        has_line "${condition:-}" "$work/page" || fail "$name: check not documented: $condition"
    done
    grep '^chat-' "$work/synopsis" >"$work/shown-synopsis"
    while IFS= read -r line; do
        has_line "$line" "$work/expected-synopsis" || fail "synopsis line no program prints: $line"
    done <"$work/shown-synopsis"
}

check_tree() {
    page=$1
    dir=$2
    shift 2
    gzip -dc "$dir/man1/chat.1.gz" | cmp -s - "$page" ||
        fail "$dir/man1/chat.1.gz is not the page"
    for name in chat "$@"; do
        if [ "$name" != chat ]; then
            [ "$(readlink "$dir/man1/$name.1.gz")" = chat.1.gz ] ||
                fail "$dir/man1/$name.1.gz is not a link to chat.1.gz"
        fi
        # man may name the link or the page it leads to.
        found=$(man -M "$dir" -w "$name" 2>&1)
        case $found in
        "$dir/man1/$name.1.gz" | "$dir/man1/chat.1.gz") ;;
        *) fail "man $name finds: $found" ;;
        esac
        MANWIDTH=80 man -M "$dir" -P cat "$name" 2>&1 | grep -q '^CHAT(1)' ||
            fail "man $name does not show chat(1)"
    done
}

command=$1
shift
case $command in
format) check_format "$@" ;;
diagnostics) check_diagnostics "$@" ;;
usage) check_usage "$@" ;;
tree) check_tree "$@" ;;
*)
    echo "usage: $0 format|diagnostics|usage|tree PAGE ..." >&2
    exit 2
    ;;
esac
if [ "$failures" -gt 0 ]; then
    echo "$failures faults"
    exit 1
fi
echo "ok"
