#!/bin/sh
# Checks that docs/learning-path.md speaks of the sources as they are: every
# program file it names exists, and every name of code it quotes (`name`,
# `CLASS::member`, `call()`) is found in the programs or core/.
#   check-learning-path.sh PAGE SOURCE_DIR
set -eu
page=$1
src=$2
# Quoted words that are commands the page tells the reader to run, not code.
commands="diff"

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
exit $status
