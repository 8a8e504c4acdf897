#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# New flows started while the link is out (tools/impair_bridge drops every frame between the
# client and the router for a moment): a ping and a single DNS query, each sent once while
# nothing gets through, are answered once the link is back, because the agent announces the
# flow again until the gateway acknowledges it and then sends the flow's first packet again.
source "$(dirname "$0")/impair_common.sh"
impair_begin

expect_ok "ping before the outage" in_client ping -c 1 -W 2 "$HARNESS_SERVER_ADDR"

# outage SECONDS CMD...: starts CMD in the client namespace during an outage of SECONDS; its status.
outage() {
    local seconds="$1" pid rc
    shift
    kill -USR1 "$IMPAIR_PID"
    sleep 0.3
    in_client "$@" &
    pid=$!
    sleep "$seconds"
    kill -USR2 "$IMPAIR_PID"
    wait "$pid"
    rc=$?
    return $rc
}

# One echo request, sent during the outage: its answer comes when the flow is acknowledged.
expect_ok "single ping sent during an outage is answered" outage 1 ping -c 1 -W 5 "$HARNESS_SERVER_ADDR"
# A ping started during an outage: the echoes after the outage are answered.
outage 2 ping -c 12 -i 0.25 -W 1 "$HARNESS_SERVER_ADDR" >"$SESSION_DIR/ping.out" 2>&1
received="$(grep -o '[0-9]* received' "$SESSION_DIR/ping.out" | grep -o '[0-9]*')"
echo "ping started during a 2 s outage: ${received:-0} of 12 answered"
[ "${received:-0}" -ge 3 ] || e2e_fail "ping started during an outage: ${received:-0} of 12 answered"
# One DNS query, sent once during the outage, on a flow of its own.
dns_once() {
    python3 - "$HARNESS_SERVER_ADDR" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
query = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + b"\x03www\x07velmora\x04test\x00" + struct.pack("!HH", 1, 1)
s.sendto(query, (sys.argv[1], 53))
data = s.recv(2048)
sys.exit(0 if data[:2] == query[:2] and data[-4:] == socket.inet_aton(sys.argv[1]) else 1)
PY
}
export -f dns_once
export HARNESS_SERVER_ADDR
expect_ok "single DNS query sent during an outage is answered" outage 1 bash -c dns_once
expect_log 1 "Resending the first datagram of NATed port: "

impair_link_stop
grep "impair_bridge:" "$SESSION_DIR/impair.log"
expect_ok "agent still running" agent_alive
