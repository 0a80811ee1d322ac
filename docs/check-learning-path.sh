#!/bin/sh
# Checks that docs/learning-path.md speaks of the sources as they are: every
# program file it names exists, every name of code it quotes (`name`,
# `CLASS::member`, `call()`) is found in the programs or core/, and every diff
# size it quotes is the one `diff -u` gives on the tree.
#   check-learning-path.sh PAGE SOURCE_DIR
set -eu
page=$1
src=$2
# Quoted words that are commands the page tells the reader to run, not code.
commands="diff ncat tmux valgrind"

status=0
for file in $(grep -oE '(native|console-port|windows)/chat-[a-z]+-[0-9]+\.cpp' "$page" | sort -u); do
    if [ ! -f "$src/$file" ]; then
        echo "no such program file: $file"
        status=1
    fi
done
for name in $(grep -o '`[^`]*`' "$page" | tr -d '`' |
    grep -E '^[A-Za-z_][A-Za-z0-9_:]*(\(\))?$' | sort -u); do
    word=${name%()}
    word=${word##*::}
    case " $commands " in *" $word "*) continue ;; esac
    if ! cat "$src"/native/*.cpp "$src"/console-port/*.cpp "$src"/windows/*.cpp \
        "$src"/core/* | grep -qw -- "$word"; then
        echo "no such name in the sources: $name"
        status=1
    fi
done

# The sizes.  The page quotes them as "+A −R" (lines added, removed, with the
# minus sign) in a comment after a `diff -u X Y` line, and in tables, where a
# table may also give them in columns headed "added" and "removed".  A table cell's two files
# are read off its row and column headings as the page words them: each
# heading names a line (native, console-port, Windows, or a file prefix such
# as `chat-kbd-`), a stage, or a step "X → Y" of either, and together they name
# both files.  So "`chat-nix-2` → `chat-nix-3`" under "added" is
# native/chat-nix-2.cpp against native/chat-nix-3.cpp, "1 → 2" under
# "console-port" is chat-kbd-1 against chat-kbd-2, and stage "3" under
# "native → Windows" is chat-nix-3 against chat-win-3.  A cell "–" says there
# is no such pair.  The awk program prints one line per quoted size,
#   size PAGE_LINE FROM TO +A −R      (or "– –" for a dash)
# and "bad PAGE_LINE why" for a size it cannot place.
sizes=$(awk '
function trim(s) { gsub(/^ +| +$/, "", s); return s }
function line_of(s) {
    if (s ~ /chat-nix-|native/) return "native/chat-nix-"
    if (s ~ /chat-kbd-|console-port/) return "console-port/chat-kbd-"
    if (s ~ /chat-win-|Windows/) return "windows/chat-win-"
    return ""
}
function stage_of(s) { return match(s, /[0-9]+/) ? substr(s, RSTART, RLENGTH) : "" }
# Side i (1 the old file, 2 the new one) of a heading; a heading without an
# arrow is the same on both sides.
function side(s, i,   p) { return split(s, p, "→") == 2 ? p[i] : s }
# The file named by a row heading and a column heading, the row first.
function file_of(row, col,   l, n) {
    l = line_of(row); if (l == "") l = line_of(col)
    n = stage_of(row); if (n == "") n = stage_of(col)
    return l == "" || n == "" ? "" : l n ".cpp"
}
function size(row, col, plus, minus,   a, b) {
    a = file_of(side(row, 1), side(col, 1))
    b = file_of(side(row, 2), side(col, 2))
    if (a == "" || b == "")
        print "bad", FNR, "cannot tell which files \"" row "\" under \"" col "\" compares"
    else
        print "size", FNR, a, b, plus, minus
}
function is_figure(s) { return s ~ /^\+[0-9]+ −[0-9]+$/ }
function is_dash(s) { return s == "–" || s == "-" }

/^\|/ {
    n = split($0, cell, "|")
    for (j = 2; j < n; j++) cell[j] = trim(cell[j])
    if (!in_table) { in_table = 1; for (j = 2; j < n; j++) head[j] = cell[j]; next }
    if ($0 ~ /^[|: -]+$/) next
    added = removed = ""
    for (j = 3; j < n; j++) {
        if (head[j] ~ /added/) added = cell[j]
        else if (head[j] ~ /removed/) removed = cell[j]
        else if (is_figure(cell[j])) { split(cell[j], f, " "); size(cell[2], head[j], f[1], f[2]) }
        else if (is_dash(cell[j])) size(cell[2], head[j], "–", "–")
        else if (cell[j] ~ /^\+[0-9]/)
            print "bad", FNR, "cannot read the size \"" cell[j] "\""
    }
    if (added != "" || removed != "") {
        if (added ~ /^[0-9]+$/ && removed ~ /^[0-9]+$/) size(cell[2], "", "+" added, "−" removed)
        else print "bad", FNR, "cannot read the sizes added \"" added "\", removed \"" removed "\""
    }
    next
}
{ in_table = 0 }
/^ *diff -u +[^ ]+ +[^ ]+ +# *\+[0-9]/ {
    if (is_figure($6 " " $7) && NF == 7) print "size", FNR, $3, $4, $6, $7
    else print "bad", FNR, "cannot read the size after the diff command"
    next
}
/\+[0-9]+ (−|-)[0-9]+/ { print "bad", FNR, "a size that follows no diff command and is in no table" }
' "$page")

# "+A −R" of diff -u FROM TO, not counting the two header lines.
measure() {
    diff -u "$src/$1" "$src/$2" |
        awk 'NR > 2 && /^\+/ { a++ } NR > 2 && /^-/ { r++ } END { printf "+%d −%d", a, r }'
}

while read -r kind at from to plus minus; do
    where="$page:$at"
    if [ -z "$kind" ]; then
        continue
    elif [ "$kind" = bad ]; then
        echo "$where: $from $to $plus $minus"
        status=1
    elif [ ! -f "$src/$from" ] || [ ! -f "$src/$to" ]; then
        if [ "$plus" != – ]; then
            echo "$where: $from → $to quoted as $plus $minus, but a file is missing"
            status=1
        fi
    else
        measured=$(measure "$from" "$to")
        if [ "$plus" = – ]; then
            echo "$where: $from → $to quoted as –, but both files exist: measured $measured"
            status=1
        elif [ "$plus $minus" != "$measured" ]; then
            echo "$where: $from → $to quoted as $plus $minus, measured $measured"
            status=1
        fi
    fi
done <<SIZES
$sizes
SIZES
exit $status
