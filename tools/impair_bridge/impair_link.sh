# Puts tools/impair_bridge between the client and the router of the namespace harness. Source
# after harness.sh, call after harness_up:
#
#   impair_link_up BRIDGE_BIN LOGFILE [impair_bridge options...]
#
# The router's end of the client link moves into a namespace of its own (HARNESS_NS_IMPAIR) as
# "ia0"; a new veth pair joins that namespace ("ib0") to the router, whose end takes the old
# name, address and MAC address, so the client sees the same router. The devices that send into
# the bridge finish their checksums themselves, as frames on a wire carry them. harness_down
# ends the bridge and removes the namespace. Sets IMPAIR_PID.

impair_link_up() {
    local bin="$1" log="$2"
    shift 2
    local ns="$HARNESS_NS_IMPAIR" router="$HARNESS_NS_ROUTER" mac
    mac="$(ip -n "$router" -o link show rc0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)"
    [ -n "$mac" ] || { harness_log "no MAC address on the router's rc0"; return 1; }
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up || return 1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || return 1
    ip -n "$router" link set rc0 down || return 1
    ip -n "$router" link set rc0 netns "$ns" || return 1
    ip -n "$ns" link set rc0 name ia0 || return 1
    local a="vhia${HARNESS_ID}" b="vhib${HARNESS_ID}"
    ip link add "${a:0:15}" netns "$ns" type veth peer name "${b:0:15}" netns "$router" || return 1
    ip -n "$ns" link set "${a:0:15}" name ib0 || return 1
    ip -n "$router" link set "${b:0:15}" name rc0 || return 1
    ip -n "$router" link set rc0 address "$mac" || return 1
    ip -n "$router" addr add "$HARNESS_ROUTER_CLIENT_ADDR/24" dev rc0 || return 1
    ip netns exec "$router" sysctl -qw net.ipv4.conf.rc0.rp_filter=0 || return 1
    ip -n "$ns" link set ia0 up || return 1
    ip -n "$ns" link set ib0 up || return 1
    ip -n "$router" link set rc0 up || return 1
    ip netns exec "$router" "$bin" --plain-checksums rc0 || return 1
    ip netns exec "$HARNESS_NS_CLIENT" "$bin" --plain-checksums "$HARNESS_CLIENT_DEV" || return 1
    harness_spawn "$ns" "$log" "$bin" --a ia0 --b ib0 "$@"
    IMPAIR_PID=$HARNESS_LAST_PID
    local _
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        grep -qs "bridging" "$log" && return 0
        sleep 0.2
    done
    harness_log "impair_bridge did not start: $(cat "$log" 2>/dev/null)"
    return 1
}

# Ends the bridge (it prints its counts to its log); the link stays cut until harness_down.
impair_link_stop() {
    [ -n "${IMPAIR_PID:-}" ] || return 0
    kill "$IMPAIR_PID" 2>/dev/null || true
    local _
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$IMPAIR_PID" 2>/dev/null || break
        sleep 0.2
    done
    wait "$IMPAIR_PID" 2>/dev/null || true
}
