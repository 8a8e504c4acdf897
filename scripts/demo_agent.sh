#!/usr/bin/env bash
# The agent on its own (scripts/demo.sh shows it with the tray application): installs what is
# needed, builds the agent, and shows it carrying real traffic: four network
# namespaces (client, router, gateway, server), the test secure gateway, the agent handed its
# configuration over its control socket, then an HTTP request, a DNS query and a ping from the
# client namespace through the tunnel. Everything is torn down at the end; nothing leaves the
# namespaces. Needs root (namespaces, TUN, routes).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo_build.sh

source tools/netns/harness.sh
source tools/netns/session.sh
why="$(harness_why_not)"
if [ -n "$why" ]; then
    echo "demo: cannot run the namespace part here: $why" >&2
    exit 1
fi

LOGS="$PWD/$BUILD/demo-logs"
step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }
in_client() { ip netns exec "$HARNESS_NS_CLIENT" "$@"; }

finish() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "${SESSION_DIR:-}" ] && [ -d "${SESSION_DIR:-}" ]; then
        mkdir -p "$LOGS"
        rm -f "$LOGS"/*
        cp "$SESSION_AGENT_LOG_DIR"/* "$LOGS"/ 2>/dev/null || true
        cp "$SESSION_DIR/gateway.log" "$SESSION_DIR/agent.out" "$LOGS"/ 2>/dev/null || true
    fi
    step "Tearing everything down"
    session_down
    [ $rc -eq 0 ] && echo "demo: done" || echo "demo: failed (status $rc); logs in $LOGS" >&2
    exit $rc
}
trap finish EXIT
trap 'exit 1' INT TERM

step "Starting namespaces, test servers, the test secure gateway and the agent"
SESSION_LOG_LEVEL=info
session_start "$BUILD" --verbose
echo "agent pid $SESSION_AGENT_PID in namespace $HARNESS_NS_CLIENT, control socket $SESSION_SOCKET"
echo "configuration handed over with vpn.start (token of $(wc -c <"$SESSION_DIR/token.b64") characters, key for a 2048-bit gateway key made for this run)"

step "Agent state (control socket)"
show python3 tools/netns/agentctl.py control "$SESSION_SOCKET" status
step "What the application hears: status events on the control socket, words on the local IPC port"
show python3 tools/netns/agentctl.py control "$SESSION_SOCKET" watch 1
show in_client python3 tools/netns/agentctl.py tray --seconds 2
step "Routes in the client namespace: two halves of the default route on the tunnel device"
show ip -n "$HARNESS_NS_CLIENT" route show

step "HTTP request through the tunnel (port 80, payload encrypted on the wire)"
show in_client curl -sS --max-time 10 "http://$HARNESS_SERVER_ADDR/"
show in_client curl -sS --max-time 30 -o "$SESSION_DIR/blob.out" -w 'downloaded %{size_download} bytes at %{speed_download} bytes/s\n' \
    "http://$HARNESS_SERVER_ADDR:443/blob.bin"
if cmp -s "$SESSION_DIR/blob.out" "$SESSION_DIR/www/blob.bin"; then
    echo "the 4 MiB file on port 443 (carried in clear, as that port is) matches the server's byte for byte"
else
    echo "demo: the downloaded file differs" >&2
    exit 1
fi

step "DNS query through the tunnel"
show in_client python3 tools/netns/agentctl.py dns www.velmora.test "$HARNESS_SERVER_ADDR"

step "Ping through the tunnel"
show in_client ping -c 3 -i 0.3 "$HARNESS_SERVER_ADDR"

step "What the test secure gateway saw"
cat "$SESSION_DIR/gateway.log"

step "The agent's state reports (from its log)"
session_agent_log | grep -E "Entering state|Finished processing for state" | sed 's/^.*UTC \[[^]]*\] //' | tail -n 12
echo "agent log: $SESSION_AGENT_LOG_DIR (copied to $LOGS when the demo ends)"

step "Stopping the agent (vpn.stop)"
show python3 tools/netns/agentctl.py control "$SESSION_SOCKET" stop
session_wait 30 session_not_running "$SESSION_AGENT_PID" || true
echo "routes the agent added that are left: $(ip -n "$HARNESS_NS_CLIENT" route show proto 147 | wc -l)"
