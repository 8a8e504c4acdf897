#!/usr/bin/env bash
# Many concurrent flows through the agent and the test gateway in the namespace harness: COUNT
# idle TCP connections from the client namespace to the TCP echo server (port 7), one line echoed
# on each, then a second burst from the same client ports. Prints how many answered, the agent's
# heap and the kernel memory per flow and the namespace's UDP RcvbufErrors (bench/many_flows.py).
# Usage: sudo bench/many_flows.sh [BUILD_DIR] [COUNT] [bench/many_flows.py options...]
#        (default build/, 10000)
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/needs.sh
bench_needs many_flows ip flock sysctl python3 openssl
BUILD="${1:-build}"
COUNT="${2:-10000}"
source tools/netns/harness.sh
source tools/netns/session.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "many_flows: skipped: needs root (network namespaces)"
    exit 0
fi
why="$(harness_why_not)"
[ -z "$why" ] || { echo "many_flows: $why" >&2; exit 1; }

session_down_on_exit

# Every program started below inherits it: the agent's unit allows 65536; where the hard limit is
# lower, that must still cover the flows, the agent's prepared sockets and its other descriptors.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((COUNT + 1024)) ]; then
    echo "many_flows: the descriptor limit $(ulimit -n) is too low for $COUNT flows" >&2
    exit 1
fi

SESSION_LOG_LEVEL="${SESSION_LOG_LEVEL:-notice}"
session_start "$BUILD" || exit 1
# The second burst reuses client ports whose first connections are still in TIME_WAIT.
ip netns exec "$HARNESS_NS_CLIENT" sysctl -qw net.ipv4.tcp_tw_reuse=1 || exit 1
# The agent's pools fill after the tunnel comes up.
sleep 2

ip netns exec "$HARNESS_NS_CLIENT" python3 bench/many_flows.py --server "$HARNESS_SERVER_ADDR" --port 7 \
    --agent-pid "$SESSION_AGENT_PID" --count "$COUNT" "${@:3}"
rc=$?
if [ $rc -ne 0 ]; then
    echo "--- agent log (errors)" >&2
    session_agent_log | grep -E "ERROR|CRIT|FATAL" | tail -n 20 >&2
    echo "--- gateway log" >&2
    tail -n 5 "$SESSION_DIR/gateway.log" >&2
fi
exit $rc
