#!/usr/bin/env bash
# End-to-end TCP throughput in the namespace harness, three paths from one run (iperf3 to the
# server namespace, port 5201, which the agent carries encrypted):
#   direct     the same namespaces routed without any tunnel
#   agent      through the agent and the test secure gateway, one stream and 4 streams (4 iperf3
#              clients at once, one stream each: one iperf3 process moves all its streams on
#              one thread)
#   wireguard  through wireguard-go between the client and gateway namespaces
# Prints the ratios (agent / wireguard-go, 4 streams / one stream) and the packets the tunnel
# device dropped at its queue during the agent's runs.
# Usage: sudo bench/e2e_throughput.sh [BUILD_DIR] [SECONDS]   (default build/, 5 s)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
DURATION="${2:-5}"
source tools/netns/harness.sh
source tools/netns/session.sh

why="$(harness_why_not)"
[ -z "$why" ] || { echo "e2e_throughput: $why" >&2; exit 1; }
for p in iperf3 wireguard-go wg; do
    command -v "$p" >/dev/null || { echo "e2e_throughput: needs $p (scripts/setup.sh installs it)" >&2; exit 1; }
done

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
ratio() { python3 -c 'import sys; a, b = sys.argv[1:]; print("%.2f" % (float(a) / float(b)) if b not in ("0", "failed") and a != "failed" else "-")' "$1" "$2"; }

SESSION_LOG_LEVEL=notice
session_prepare "$BUILD" --workers 4 --offload || exit 1
for port in 5201 5202 5203 5204; do
    harness_spawn "$HARNESS_NS_SERVER" "$SESSION_DIR/iperf-server-$port.log" iperf3 -s -B "$HARNESS_SERVER_ADDR" -p $port
done
sleep 0.5

direct="$(measure direct)"

session_start_agent || exit 1
session_configure || exit 1
qlen=$(in_client cat /sys/class/net/skyvane0/tx_queue_len 2>/dev/null || echo "?")
hz=$(getconf CLK_TCK)
drops0=$(tun_drops)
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
host4_0=$(host_ticks)
agent4_cpu0=$(cpu_ticks "$SESSION_AGENT_PID")
gw4_cpu0=$(cpu_ticks "$SESSION_GW_PID")
agent4="$(measure agent4 4)"
agent4_cpu=$(( ($(cpu_ticks "$SESSION_AGENT_PID") - agent4_cpu0) * 100 / (hz * DURATION) ))
gw4_cpu=$(( ($(cpu_ticks "$SESSION_GW_PID") - gw4_cpu0) * 100 / (hz * DURATION) ))
drops4=$(tun_drops)
host4=$(host_busy "$host4_0" "$(host_ticks)")
session_stop_agent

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
