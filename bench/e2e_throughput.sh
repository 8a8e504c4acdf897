#!/usr/bin/env bash
# End-to-end TCP throughput in the namespace harness, three paths from one run (iperf3 to the
# server namespace, port 5201, which the agent carries encrypted):
#   direct     the same namespaces routed without any tunnel
#   agent      through the agent and the test secure gateway, one stream and 4 streams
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

# iperf3 from the client namespace (NAME [STREAMS]); prints the receiver's rate in Mbit/s.
measure() {
    local out="$SESSION_DIR/iperf-$1.json"
    in_client iperf3 -c "$HARNESS_SERVER_ADDR" -p 5201 -t "$DURATION" -P "${2:-1}" -J >"$out" 2>&1 || {
        echo "e2e_throughput: iperf3 failed on the $1 path" >&2
        tail -n 5 "$out" >&2
        echo "failed"
        return 0
    }
    python3 -c 'import json,sys; print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$out"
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
# Retransmitted segments iperf3 counted on the sending side.
retransmits() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_sent"].get("retransmits", "?"))' \
        "$SESSION_DIR/iperf-$1.json" 2>/dev/null || echo "?"
}
ratio() { python3 -c 'import sys; a, b = sys.argv[1:]; print("%.2f" % (float(a) / float(b)) if b not in ("0", "failed") and a != "failed" else "-")' "$1" "$2"; }

SESSION_LOG_LEVEL=notice
session_prepare "$BUILD" --workers 4 --offload || exit 1
harness_spawn "$HARNESS_NS_SERVER" "$SESSION_DIR/iperf-server.log" iperf3 -s -B "$HARNESS_SERVER_ADDR" -p 5201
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
agent="$(measure agent)"
agent_cpu=$(( ($(cpu_ticks "$SESSION_AGENT_PID") - agent_cpu0) * 100 / (hz * DURATION) ))
gw_cpu=$(( ($(cpu_ticks "$SESSION_GW_PID") - gw_cpu0) * 100 / (hz * DURATION) ))
gw_user=$(( ($(user_ticks "$SESSION_GW_PID") - gw_user0) * 100 / (hz * DURATION) ))
drops1=$(tun_drops)
agent4_cpu0=$(cpu_ticks "$SESSION_AGENT_PID")
gw4_cpu0=$(cpu_ticks "$SESSION_GW_PID")
agent4="$(measure agent4 4)"
agent4_cpu=$(( ($(cpu_ticks "$SESSION_AGENT_PID") - agent4_cpu0) * 100 / (hz * DURATION) ))
gw4_cpu=$(( ($(cpu_ticks "$SESSION_GW_PID") - gw4_cpu0) * 100 / (hz * DURATION) ))
drops4=$(tun_drops)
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
printf '  %-38s %s\n' "direct (routed namespaces)" "$direct"
printf '  %-38s %s   (CPU, 100%% = one core: agent %s%%, test gateway %s%%, of which %s%% in its own code)\n' \
    "agent + test gateway, one stream" "$agent" "$agent_cpu" "$gw_cpu" "$gw_user"
printf '  %-38s %s   (CPU: agent %s%%, test gateway %s%%)\n' "agent + test gateway, 4 streams" "$agent4" \
    "$agent4_cpu" "$gw4_cpu"
printf '  %-38s %s\n' "wireguard-go (userspace, both ends)" "$wireguard"
printf '\nRatios of this run\n'
printf '  %-38s %s   (target >= 2)\n' "agent one stream / wireguard-go" "$(ratio "$agent" "$wireguard")"
printf '  %-38s %s   (target >= 2.5)\n' "agent 4 streams / agent one stream" "$(ratio "$agent4" "$agent")"
printf '  %-38s %s\n' "agent one stream / direct" "$(ratio "$agent" "$direct")"
printf '\nskyvane0 (queue length %s): dropped %s packets during the one-stream run (iperf3 retransmits %s), %s during the 4-stream run (retransmits %s)\n' \
    "$qlen" "$((drops1 - drops0))" "$(retransmits agent)" "$((drops4 - drops1))" "$(retransmits agent4)"
