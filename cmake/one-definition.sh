#!/bin/sh
# usage: one-definition.sh NM OBJECT...
#
# One name, one definition across OBJECTs, which are linked together: every
# weak symbol (an inline function, a member defined in its class, a
# template's instance) they define must come from one place in the sources.
# Two places mean two definitions of one name, of which the linker keeps
# whichever it meets first.  The objects must be built without optimisation
# and with line information, so that every such definition stays a symbol
# and says where it was written.  Prints each name defined twice, with both
# places, and fails; prints nothing and succeeds otherwise.
nm=$1
shift
"$nm" -C -l --defined-only "$@" | awk '
BEGIN { FS = "\t" }
# nm names each object before its symbols.
NF == 1 && /:$/ { object = substr($0, 1, length($0) - 1); next }
NF >= 2 && match($1, /^[0-9a-f]+ [WVu] /) {
    name = substr($1, RLENGTH + 1)
    where = $2
    if (!(name in first)) {
        first[name] = where
        first_object[name] = object
    } else if (first[name] != where && !(name in told)) {
        told[name] = 1
        printf "one name, two definitions: %s\n  %s (%s)\n  %s (%s)\n", name, first[name],
            first_object[name], where, object
        status = 1
    }
}
END { exit status }'
