#!/usr/bin/env bash
# End-to-end TCP throughput in the namespace harness, three paths from one run (iperf3 to the
# server namespace, port 5201, which the agent carries encrypted):
#   direct     the same namespaces routed without any tunnel
#   agent      through the agent and the test secure gateway, one stream and 4 streams (4 iperf3
#              clients at once, one stream each: one iperf3 process moves all its streams on
#              one thread)
#   wireguard  through wireguard-go between the client and gateway namespaces
# Prints the ratios (agent / wireguard-go, 4 streams / one stream), the packets the tunnel
# device dropped at its queue and the frames the agent's capture handles dropped during the
# agent's runs. Then a UDP burst (1,000 datagrams of 1,400 bytes from the server, back to back)
# through the agent at info level and at debug level, and through wireguard-go: where each
# datagram went missing, if it did.
# Usage: sudo bench/e2e_throughput.sh [BUILD_DIR] [SECONDS]   (default build/, 5 s)
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/needs.sh
bench_needs e2e_throughput ip tc flock sysctl nft iperf3 wireguard-go wg python3 openssl
BUILD="${1:-build}"
DURATION="${2:-5}"
source tools/netns/harness.sh
source tools/netns/session.sh

why="$(harness_why_not)"
[ -z "$why" ] || { echo "e2e_throughput: $why" >&2; exit 1; }

finish() {
    local rc=$?
    trap - EXIT INT TERM
    session_down
    exit $rc
}
trap finish EXIT
trap 'exit 1' INT TERM

in_client() { ip netns exec "$HARNESS_NS_CLIENT" "$@"; }

# iperf3 from the client namespace (NAME [CLIENTS]), one stream per client, each to a server port
# of its own from 5201 on; prints the sum of the receivers' rates in Mbit/s.
measure() {
    local clients="${2:-1}" i pids=() failed=0
    for ((i = 0; i < clients; i++)); do
        in_client iperf3 -c "$HARNESS_SERVER_ADDR" -p $((5201 + i)) -t "$DURATION" -J \
            >"$SESSION_DIR/iperf-$1-$i.json" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || {
            echo "e2e_throughput: iperf3 failed on the $1 path" >&2
            tail -n 5 "$SESSION_DIR/iperf-$1-$i.json" >&2
            failed=1
        }
    done
    [ $failed -eq 0 ] || { echo "failed"; return 0; }
    python3 -c 'import json,sys; print("%.0f" % (sum(json.load(open(f))["end"]["sum_received"]["bits_per_second"] for f in sys.argv[1:]) / 1e6))' \
        "$SESSION_DIR/iperf-$1-"*.json
}

# CPU time (clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
user_ticks() { awk '{print $14}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Packets the tunnel device dropped: its own counter and its queueing discipline's, if any.
tun_drops() {
    local dev qdisc
    dev=$(in_client cat /sys/class/net/skyvane0/statistics/tx_dropped 2>/dev/null || echo 0)
    qdisc=$(tc -n "$HARNESS_NS_CLIENT" -s qdisc show dev skyvane0 2>/dev/null |
        awk '/dropped/ {for (i = 1; i < NF; i++) if ($i == "dropped") {gsub(",", "", $(i+1)); s += $(i+1)}} END {print s + 0}')
    echo $((dev + qdisc))
}
# The host's CPU time so far, busy and all, in ticks (every program of every user counts).
host_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }
# Percent of the host's cores busy between two host_ticks readings.
host_busy() { python3 -c 'import sys; b0, t0, b1, t1 = map(int, sys.argv[1:]); print("%.0f" % (100.0 * (b1 - b0) / max(1, t1 - t0)))' $1 $2; }
# Retransmitted segments iperf3 counted on the sending side.
retransmits() {
    python3 -c 'import json,sys; print(sum(json.load(open(f))["end"]["sum_sent"].get("retransmits", 0) for f in sys.argv[1:]))' \
        "$SESSION_DIR/iperf-$1-"*.json 2>/dev/null || echo "?"
}
# Frames the agent's capture handles dropped, from its log lines numbered FROM on: the sum over
# the handles of each one's latest count (logged when it grows, at most once a second, and at stop).
capture_drops() {
    session_agent_log | tail -n +"$1" | sed -n 's/.*capture handle \([0-9]*\) dropped \([0-9]*\) of.*/\1 \2/p' |
        awk '{d[$1] = $2} END {for (h in d) s += d[h]; print s + 0}'
}
log_lines() { session_agent_log | wc -l; }
client_counter() { in_client cat "/sys/class/net/$1/statistics/$2" 2>/dev/null || echo 0; }
BURST_PORT=5400
# burst DEV GW_DEV: 1,000 datagrams of 1,400 bytes from the server's burst port to a program in the
# client namespace (after one datagram that sets the flow up, from the same port). Sets BURST_GOT
# (what the program received), BURST_PHYS (frames of 1,400 bytes or more, the burst's, that
# reached the client's physical interface),
# BURST_DEV (packets written to DEV, the tunnel device), BURST_RCVBUF (UDP receive-buffer drops
# in the client namespace: the program's socket takes the whole burst, so these are another
# socket's) and BURST_UPSTREAM (drops in the gateway namespace, outside the client: at GW_DEV,
# the device the gateway side reads the server's datagrams from, and at its UDP sockets).
gw_drops() {
    local relay udp
    relay=$(ip netns exec "$HARNESS_NS_GW" cat "/sys/class/net/$1/statistics/tx_dropped" 2>/dev/null || echo 0)
    udp=$(ip netns exec "$HARNESS_NS_GW" awk '/^Udp:/ {
        if (!col) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") col = i }
        else { print $col; exit } }' /proc/net/snmp)
    echo $((relay + udp))
}
big_frames() {
    in_client nft list counter inet velmora_burst big 2>/dev/null |
        awk '{for (i = 1; i < NF; i++) if ($i == "packets") {print $(i + 1); exit}}'
}
burst() {
    local phys0 dev0 rcv0 up0
    in_client python3 bench/udp_burst.py request "$HARNESS_SERVER_ADDR" "$BURST_PORT" 1 1400 --sport 40555 >/dev/null
    phys0=$(big_frames)
    dev0=$(client_counter "$1" rx_packets)
    rcv0=$(session_rcvbuf_errors)
    up0=$(gw_drops "$2")
    BURST_GOT=$(in_client python3 bench/udp_burst.py request "$HARNESS_SERVER_ADDR" "$BURST_PORT" 1000 1400 --sport 40555)
    BURST_PHYS=$(($(big_frames) - phys0))
    BURST_DEV=$(($(client_counter "$1" rx_packets) - dev0))
    BURST_RCVBUF=$(($(session_rcvbuf_errors) - rcv0))
    BURST_UPSTREAM=$(($(gw_drops "$2") - up0))
}
# burst_agent LEVEL: the burst through an agent started at LEVEL; adds its line to burst_rows.
burst_rows=()
burst_agent() {
    local from
    SESSION_LOG_LEVEL=$1
    if ! session_start_agent || ! session_configure; then
        burst_rows+=("  agent, log level $1: did not start")
        return 0
    fi
    from=$(($(log_lines) + 1))
    burst skyvane0 "$HARNESS_RELAY_DEV"
    session_stop_agent
    burst_rows+=("$(burst_line "agent, log level $1" "$(capture_drops "$from")")")
}
# burst_line NAME CAPTURE_DROPS: one line of the burst table from the BURST_* figures.
burst_line() {
    printf '  %-24s %8s %8s %8s %10s %8s %9s %8s\n' "$1" "$BURST_UPSTREAM" "$BURST_PHYS" "$2" "$BURST_DEV" \
        "$BURST_RCVBUF" "$BURST_GOT" "$((BURST_PHYS > BURST_DEV ? BURST_PHYS - BURST_DEV : 0))"
}

ratio() { python3 -c 'import sys; a, b = sys.argv[1:]; print("%.2f" % (float(a) / float(b)) if b not in ("0", "failed") and a != "failed" else "-")' "$1" "$2"; }

SESSION_LOG_LEVEL=notice
session_prepare "$BUILD" --workers 4 --offload || exit 1
for port in 5201 5202 5203 5204; do
    harness_spawn "$HARNESS_NS_SERVER" "$SESSION_DIR/iperf-server-$port.log" iperf3 -s -B "$HARNESS_SERVER_ADDR" -p $port
done
harness_spawn "$HARNESS_NS_SERVER" "$SESSION_DIR/burst-server.log" python3 bench/udp_burst.py serve "$HARNESS_SERVER_ADDR" "$BURST_PORT"
sleep 0.5

direct="$(measure direct)"

session_start_agent || exit 1
session_configure || exit 1
qlen=$(in_client cat /sys/class/net/skyvane0/tx_queue_len 2>/dev/null || echo "?")
hz=$(getconf CLK_TCK)
drops0=$(tun_drops)
log0=$(($(log_lines) + 1))
agent_cpu0=$(cpu_ticks "$SESSION_AGENT_PID")
gw_cpu0=$(cpu_ticks "$SESSION_GW_PID")
gw_user0=$(user_ticks "$SESSION_GW_PID")
rcvbuf0=$(session_rcvbuf_errors)
agent="$(measure agent)"
rcvbuf=$(( $(session_rcvbuf_errors) - rcvbuf0 ))
agent_cpu=$(( ($(cpu_ticks "$SESSION_AGENT_PID") - agent_cpu0) * 100 / (hz * DURATION) ))
gw_cpu=$(( ($(cpu_ticks "$SESSION_GW_PID") - gw_cpu0) * 100 / (hz * DURATION) ))
gw_user=$(( ($(user_ticks "$SESSION_GW_PID") - gw_user0) * 100 / (hz * DURATION) ))
drops1=$(tun_drops)
capture1=$(capture_drops "$log0")
host4_0=$(host_ticks)
agent4_cpu0=$(cpu_ticks "$SESSION_AGENT_PID")
gw4_cpu0=$(cpu_ticks "$SESSION_GW_PID")
agent4="$(measure agent4 4)"
agent4_cpu=$(( ($(cpu_ticks "$SESSION_AGENT_PID") - agent4_cpu0) * 100 / (hz * DURATION) ))
gw4_cpu=$(( ($(cpu_ticks "$SESSION_GW_PID") - gw4_cpu0) * 100 / (hz * DURATION) ))
drops4=$(tun_drops)
host4=$(host_busy "$host4_0" "$(host_ticks)")
session_stop_agent
capture4=$(($(capture_drops "$log0") - capture1))
# The burst whole up to the client: the gateway side's device queues long enough for it.
ip -n "$HARNESS_NS_GW" link set "$HARNESS_RELAY_DEV" txqueuelen 8192
in_client nft -f - <<EOF
table inet velmora_burst {
    counter big {}
    chain pre { type filter hook prerouting priority -300; iifname "$HARNESS_CLIENT_DEV" ip length >= 1400 counter name big; }
}
EOF
[ -n "$(big_frames)" ] || { echo "e2e_throughput: nft could not set up the counter of the burst's frames" >&2; exit 1; }
burst_agent info
burst_agent debug

# wireguard-go: userspace on both ends, the client's route to the server through the tunnel.
umask 077
wg genkey >"$SESSION_DIR/wg-client.key"
wg genkey >"$SESSION_DIR/wg-gw.key"
wg pubkey <"$SESSION_DIR/wg-client.key" >"$SESSION_DIR/wg-client.pub"
wg pubkey <"$SESSION_DIR/wg-gw.key" >"$SESSION_DIR/wg-gw.pub"
harness_spawn "$HARNESS_NS_CLIENT" "$SESSION_DIR/wg-client.log" wireguard-go -f wgc0
harness_spawn "$HARNESS_NS_GW" "$SESSION_DIR/wg-gw.log" wireguard-go -f wgg0
session_wait 10 ip -n "$HARNESS_NS_CLIENT" link show wgc0 >/dev/null 2>&1
session_wait 10 ip -n "$HARNESS_NS_GW" link show wgg0 >/dev/null 2>&1
ip netns exec "$HARNESS_NS_CLIENT" wg set wgc0 private-key "$SESSION_DIR/wg-client.key" \
    peer "$(cat "$SESSION_DIR/wg-gw.pub")" endpoint "$HARNESS_GW_ADDR:51820" allowed-ips 10.231.3.0/24,10.231.5.0/24
ip netns exec "$HARNESS_NS_GW" wg set wgg0 private-key "$SESSION_DIR/wg-gw.key" listen-port 51820 \
    peer "$(cat "$SESSION_DIR/wg-client.pub")" allowed-ips 10.231.5.1/32
ip -n "$HARNESS_NS_CLIENT" addr add 10.231.5.1/24 dev wgc0
ip -n "$HARNESS_NS_GW" addr add 10.231.5.2/24 dev wgg0
ip -n "$HARNESS_NS_CLIENT" link set wgc0 up
ip -n "$HARNESS_NS_GW" link set wgg0 up
ip -n "$HARNESS_NS_CLIENT" route add "$HARNESS_SERVER_ADDR/32" dev wgc0 src 10.231.5.1
wireguard="$(measure wireguard)"
# The burst's datagrams (1,428 bytes of IPv4) whole through the tunnel: 1,500-byte frames outside.
ip -n "$HARNESS_NS_CLIENT" link set wgc0 mtu 1440
ip -n "$HARNESS_NS_GW" link set wgg0 mtu 1440 txqueuelen 8192
burst wgc0 wgg0
burst_rows+=("$(burst_line "wireguard-go" "-")")

printf '\nTCP throughput, iperf3, %s s per run (Mbit/s)\n' "$DURATION"
printf '  %-44s %s\n' "direct (routed namespaces)" "$direct"
printf '  %-44s %s   (CPU, 100%% = one core: agent %s%%, test gateway %s%%, of which %s%% in its own code)\n' \
    "agent + test gateway, one stream" "$agent" "$agent_cpu" "$gw_cpu" "$gw_user"
printf '  %-44s %s   (CPU: agent %s%%, test gateway %s%%; the host'"'"'s %s cores %s%% busy)\n' \
    "agent + test gateway, 4 streams (4 clients)" "$agent4" "$agent4_cpu" "$gw4_cpu" "$(nproc)" "$host4"
printf '  %-44s %s\n' "wireguard-go (userspace, both ends)" "$wireguard"
printf '  %-44s %s   (client namespace, one-stream agent run; must stay 0)\n' "UDP RcvbufErrors" "$rcvbuf"
printf '\nRatios of this run\n'
printf '  %-44s %s   (target >= 2)\n' "agent one stream / wireguard-go" "$(ratio "$agent" "$wireguard")"
printf '  %-44s %s   (target >= 2.5)\n' "agent 4 streams / agent one stream" "$(ratio "$agent4" "$agent")"
printf '  %-44s %s\n' "agent one stream / direct" "$(ratio "$agent" "$direct")"
printf '\nskyvane0 (queue length %s): dropped %s packets during the one-stream run (iperf3 retransmits %s), %s during the 4-stream run (retransmits %s)\n' \
    "$qlen" "$((drops1 - drops0))" "$(retransmits agent)" "$((drops4 - drops1))" "$(retransmits agent4)"
printf 'capture handles: dropped %s frames during the one-stream run, %s during the 4-stream run\n' "$capture1" "$capture4"
printf '\nUDP burst: 1,000 datagrams of 1,400 bytes from the server, back to back (lost inside = reached %s - written to the tunnel device)\n' "$HARNESS_CLIENT_DEV"
printf '  %-24s %8s %8s %8s %10s %8s %9s %8s\n' "" "gateway" "reached" "capture" "written to" "client" "received" "lost"
printf '  %-24s %8s %8s %8s %10s %8s %9s %8s\n' "" "drops" "$HARNESS_CLIENT_DEV" "drops" "tunnel dev" "rcvbuf" "" "inside"
printf '%s\n' "${burst_rows[@]}"
