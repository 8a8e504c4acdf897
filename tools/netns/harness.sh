# Network namespace harness for the end-to-end tests, the demo and the throughput bench.
# Source it, then call harness_up; harness_down removes everything it made (call it from a trap).
#
#   client  (agent, its tunnel device)   10.231.1.2 --- 10.231.1.1   router
#   router                               10.231.2.1 --- 10.231.2.2   gateway (test gateway, UDP 4500)
#   gateway                              10.231.3.1 --- 10.231.3.2   server (HTTP, DNS, UDP echo, ping)
#   gateway relay device "gwr0"          10.231.4.1/24, flows leave from 10.231.4.2
#
# The namespaces are joined only by veth pairs among themselves: nothing reaches the host's
# network. Names carry a per-run id so that several runs can share a machine; a run owns what it
# made through a lock it holds for its whole life (see harness_sweep).

HARNESS_CLIENT_ADDR=10.231.1.2
HARNESS_ROUTER_CLIENT_ADDR=10.231.1.1
HARNESS_ROUTER_GW_ADDR=10.231.2.1
HARNESS_GW_ADDR=10.231.2.2
HARNESS_GW_SERVER_ADDR=10.231.3.1
HARNESS_SERVER_ADDR=10.231.3.2
HARNESS_RELAY_DEV=gwr0
HARNESS_RELAY_NET_ADDR=10.231.4.1
HARNESS_RELAY_ADDR=10.231.4.2
HARNESS_GW_PORT=4500

harness_log() { echo "harness: $*" >&2; }

# Why the harness cannot run here, or nothing.
harness_why_not() {
    if [ "$(id -u)" -ne 0 ]; then echo "needs root (network namespaces)"; return; fi
    command -v ip >/dev/null 2>&1 || { echo "needs iproute2 (ip)"; return; }
    command -v flock >/dev/null 2>&1 || { echo "needs flock (util-linux)"; return; }
    [ -c /dev/net/tun ] || { echo "needs /dev/net/tun"; return; }
    local probe="vhprobe$$"
    if ! ip netns add "$probe" 2>/dev/null; then echo "cannot create network namespaces"; return; fi
    ip netns del "$probe" 2>/dev/null
}

# Run ownership: each run holds a flock on "$HARNESS_LOCK_DIR/ID.lock" from harness_up until its
# shell ends, and records the programs it starts (pid and start time) in ID.pids beside it. A
# lock that is free marks a run that is gone; only such runs are swept.
HARNESS_LOCK_DIR="${HARNESS_LOCK_DIR:-/run/velmora-netns}"

# The start time of a process (clock ticks after boot), or nothing when it does not exist.
_harness_start_time() {
    local stat rest
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    rest="${stat##*) }"
    set -- $rest
    echo "${20}"
}

# _harness_end_recorded PIDFILE: ends the programs a run recorded, each only while its pid still
# names the process that was started (same start time).
_harness_end_recorded() {
    local pid start left
    [ -f "$1" ] || return 0
    while read -r pid start; do
        [[ "$pid" =~ ^[0-9]+$ ]] || continue
        [ -n "$start" ] && [ "$(_harness_start_time "$pid")" = "$start" ] || continue
        kill "$pid" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [ "$(_harness_start_time "$pid")" = "$start" ] || break
            sleep 0.2
        done
        [ "$(_harness_start_time "$pid")" = "$start" ] && kill -9 "$pid" 2>/dev/null || true
    done <"$1"
}

# Sweeps the runs whose lock is free (their shell was killed before its trap ran): ends what they
# recorded and deletes their namespaces. Namespaces without a lock file are never touched.
harness_sweep() {
    local lock id fd ns
    mkdir -p "$HARNESS_LOCK_DIR" 2>/dev/null || return 0
    for lock in "$HARNESS_LOCK_DIR"/*.lock; do
        [ -f "$lock" ] || continue
        id="$(basename "$lock" .lock)"
        [[ "$id" =~ ^[0-9a-f]{11}$ ]] || continue
        exec {fd}<"$lock" || continue
        if flock -n "$fd"; then
            harness_log "sweeping run $id (its lock is free)"
            _harness_end_recorded "$HARNESS_LOCK_DIR/$id.pids"
            for ns in "vc-$id" "vr-$id" "vg-$id" "vs-$id" "vi-$id"; do
                ip netns del "$ns" 2>/dev/null || true
                rm -rf "/etc/netns/$ns"
            done
            rm -f "$HARNESS_LOCK_DIR/$id.pids" "$lock"
        fi
        exec {fd}<&-
    done
}

# Takes this run's lock under a new id: the file is locked before it gets its name, so a sweep
# never sees it free. Sets HARNESS_ID and HARNESS_LOCK_FD.
_harness_take_lock() {
    local tmp id
    mkdir -p "$HARNESS_LOCK_DIR" || return 1
    tmp="$(mktemp "$HARNESS_LOCK_DIR/.new.XXXXXX")" || return 1
    exec {HARNESS_LOCK_FD}<"$tmp" || { rm -f "$tmp"; return 1; }
    flock -n "$HARNESS_LOCK_FD" || { exec {HARNESS_LOCK_FD}<&-; rm -f "$tmp"; return 1; }
    for _ in 1 2 3 4 5 6 7 8; do
        # Eleven hex digits: the pid, padded, and a random part.
        id="$(printf '%07x%04x' $$ "$RANDOM")"
        # ln fails when the name exists, so no other run's lock is ever replaced.
        if ln "$tmp" "$HARNESS_LOCK_DIR/$id.lock" 2>/dev/null; then
            rm -f "$tmp"
            HARNESS_ID="$id"
            : >"$HARNESS_LOCK_DIR/$id.pids"
            return 0
        fi
    done
    exec {HARNESS_LOCK_FD}<&-
    rm -f "$tmp"
    return 1
}

# harness_up: takes the run's lock and creates the four namespaces, named after the run's id.
# Sets HARNESS_ID and HARNESS_NS_{CLIENT,ROUTER,GW,SERVER}.
harness_up() {
    harness_sweep
    _harness_take_lock || { harness_log "cannot take a run lock in $HARNESS_LOCK_DIR"; return 1; }
    HARNESS_NS_CLIENT="vc-$HARNESS_ID"
    HARNESS_NS_ROUTER="vr-$HARNESS_ID"
    HARNESS_NS_GW="vg-$HARNESS_ID"
    HARNESS_NS_SERVER="vs-$HARNESS_ID"
    # Made only by tools/impair_bridge/impair_link.sh; removed with the others.
    HARNESS_NS_IMPAIR="vi-$HARNESS_ID"
    HARNESS_CLIENT_DEV=phys0
    HARNESS_UP=1
    local ns
    for ns in "$HARNESS_NS_CLIENT" "$HARNESS_NS_ROUTER" "$HARNESS_NS_GW" "$HARNESS_NS_SERVER"; do
        ip netns del "$ns" 2>/dev/null || true
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up || return 1
    done
    _harness_link "$HARNESS_NS_CLIENT" "$HARNESS_CLIENT_DEV" "$HARNESS_CLIENT_ADDR" \
                  "$HARNESS_NS_ROUTER" rc0 "$HARNESS_ROUTER_CLIENT_ADDR" a || return 1
    _harness_link "$HARNESS_NS_ROUTER" rg0 "$HARNESS_ROUTER_GW_ADDR" \
                  "$HARNESS_NS_GW" gw0 "$HARNESS_GW_ADDR" b || return 1
    _harness_link "$HARNESS_NS_GW" gs0 "$HARNESS_GW_SERVER_ADDR" \
                  "$HARNESS_NS_SERVER" srv0 "$HARNESS_SERVER_ADDR" c || return 1
    # Routes: the client's default gateway is the router; the router knows the rest through the gateway.
    ip -n "$HARNESS_NS_CLIENT" route add default via "$HARNESS_ROUTER_CLIENT_ADDR" dev "$HARNESS_CLIENT_DEV" || return 1
    ip -n "$HARNESS_NS_ROUTER" route add 10.231.3.0/24 via "$HARNESS_GW_ADDR" || return 1
    ip -n "$HARNESS_NS_ROUTER" route add 10.231.4.0/24 via "$HARNESS_GW_ADDR" || return 1
    ip -n "$HARNESS_NS_ROUTER" route add 10.231.5.0/24 via "$HARNESS_GW_ADDR" || return 1
    ip -n "$HARNESS_NS_GW" route add default via "$HARNESS_ROUTER_GW_ADDR" || return 1
    ip -n "$HARNESS_NS_SERVER" route add default via "$HARNESS_GW_SERVER_ADDR" || return 1
    for ns in "$HARNESS_NS_ROUTER" "$HARNESS_NS_GW"; do
        ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 || return 1
        ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 || return 1
    done
    # The gateway's relay device: flows to the servers leave from an address behind it.
    ip -n "$HARNESS_NS_GW" tuntap add dev "$HARNESS_RELAY_DEV" mode tun multi_queue || return 1
    ip -n "$HARNESS_NS_GW" addr add "$HARNESS_RELAY_NET_ADDR/24" dev "$HARNESS_RELAY_DEV" || return 1
    ip -n "$HARNESS_NS_GW" link set "$HARNESS_RELAY_DEV" up || return 1
    ip netns exec "$HARNESS_NS_GW" sysctl -qw "net.ipv4.conf.$HARNESS_RELAY_DEV.rp_filter=0" || return 1
    # Programs run in the client namespace resolve through the test DNS server (ip netns exec
    # bind-mounts this file over /etc/resolv.conf, which must exist for that).
    if [ -e /etc/resolv.conf ]; then
        mkdir -p "/etc/netns/$HARNESS_NS_CLIENT" || return 1
        echo "nameserver $HARNESS_SERVER_ADDR" >"/etc/netns/$HARNESS_NS_CLIENT/resolv.conf"
    fi
    HARNESS_PIDS=()
    harness_log "namespaces $HARNESS_NS_CLIENT $HARNESS_NS_ROUTER $HARNESS_NS_GW $HARNESS_NS_SERVER are up"
}

# _harness_link NS1 DEV1 ADDR1 NS2 DEV2 ADDR2 TAG: a veth pair between two namespaces.
_harness_link() {
    local a="vh${7}a${HARNESS_ID}" b="vh${7}b${HARNESS_ID}"
    ip link add "${a:0:15}" netns "$1" type veth peer name "${b:0:15}" netns "$4" || return 1
    ip -n "$1" link set "${a:0:15}" name "$2" || return 1
    ip -n "$4" link set "${b:0:15}" name "$5" || return 1
    ip -n "$1" addr add "$3/24" dev "$2" || return 1
    ip -n "$4" addr add "$6/24" dev "$5" || return 1
    ip -n "$1" link set "$2" up || return 1
    ip -n "$4" link set "$5" up || return 1
}

# harness_spawn NS LOGFILE CMD...: runs a program in a namespace in the background (argument
# vector, no shell line); its pid is remembered and it is killed by harness_down.
harness_spawn() {
    local ns="$1" log="$2"
    shift 2
    # The program does not inherit the run's lock: only this shell's life holds it.
    ip netns exec "$ns" "$@" >"$log" 2>&1 {HARNESS_LOCK_FD}<&- &
    HARNESS_LAST_PID=$!
    HARNESS_PIDS+=("$HARNESS_LAST_PID")
    echo "$HARNESS_LAST_PID $(_harness_start_time "$HARNESS_LAST_PID")" >>"$HARNESS_LOCK_DIR/$HARNESS_ID.pids"
}

# harness_exec NS CMD...: runs a program in a namespace in the foreground.
harness_exec() {
    local ns="$1"
    shift
    ip netns exec "$ns" "$@"
}

# harness_down: ends every program it started and deletes the namespaces. Safe to call twice.
harness_down() {
    [ "${HARNESS_UP:-0}" = 1 ] || return 0
    local pid ns
    for pid in "${HARNESS_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${HARNESS_PIDS[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    HARNESS_PIDS=()
    # Only what this run recorded is ended; anything else still inside is left alone.
    for ns in "$HARNESS_NS_CLIENT" "$HARNESS_NS_ROUTER" "$HARNESS_NS_GW" "$HARNESS_NS_SERVER" "$HARNESS_NS_IMPAIR"; do
        pid="$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')" || pid=""
        [ -z "$pid" ] || harness_log "left running in $ns (not started by this run): $pid"
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "/etc/netns/$HARNESS_NS_CLIENT"
    rm -f "$HARNESS_LOCK_DIR/$HARNESS_ID.pids" "$HARNESS_LOCK_DIR/$HARNESS_ID.lock"
    exec {HARNESS_LOCK_FD}<&-
    HARNESS_UP=0
    harness_log "namespaces removed"
}
