# A free TCP port on loopback for a docs test, sourced by the scripts that
# run programs: reserve_port sets $port and holds it while descriptor 9 is
# open.

# Is anything bound to, listening on or connected from this TCP port?
port_in_use() {
    hex=$(printf '%04X' "$1")
    grep -q ":$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A free port, held for this run by a lock on the file the test harness
# uses for it (tests/support/ports.cpp), in the same range below the
# kernel's ephemeral ports.  The lock lasts as long as descriptor 9.
reserve_port() {
    # Not read(1): it takes a byte at a time, and this file gives only one.
    range=$(cat /proc/sys/net/ipv4/ip_local_port_range)
    eph_low=${range%%[!0-9]*} eph_high=${range##*[!0-9]}
    low=20000 high=32000
    if [ "$eph_low" -gt 21000 ]; then
        [ "$eph_low" -gt 32001 ] || high=$((eph_low - 1))
    elif [ "$eph_high" -lt 64000 ]; then
        low=$((eph_high + 1)) high=65535
    fi
    dir=/tmp/chat-test-ports
    mkdir "$dir" 2>/dev/null && chmod 1777 "$dir"
    span=$((high - low + 1))
    i=0
    while [ "$i" -lt "$span" ]; do
        port=$((low + ($$ * 7 + i) % span))
        i=$((i + 1))
        lock=$dir/$port.lock
        [ -e "$lock" ] || (: >"$lock") 2>/dev/null
        [ -r "$lock" ] || continue
        exec 9<"$lock"
        if command -v flock >/dev/null 2>&1 && ! flock -n 9; then
            exec 9<&-
            continue
        fi
        port_in_use "$port" || return 0
        exec 9<&-
    done
    echo "no free port in $low..$high"
    exit 1
}

# Wait, 5 s at most, until something listens on this port.
wait_listening() {
    tries=25
    while ! port_in_use "$1" && [ "$tries" -gt 0 ]; do
        tries=$((tries - 1))
        sleep 0.2
    done
}
