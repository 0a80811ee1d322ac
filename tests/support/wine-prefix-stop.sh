#!/bin/sh
# Ends the server of the Wine prefix named by WINEPREFIX, and with it the
# prefix's services, once the wine lane is done.  A server that failed
# under load leaves the services it had started waiting for it for ever:
# those, known by the prefix in their environment, are ended too.
#   wine-prefix-stop.sh WINESERVER
"$1" -k 2>/dev/null
for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] && continue
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        kill -9 "$pid" 2>/dev/null
    fi
done
exit 0
