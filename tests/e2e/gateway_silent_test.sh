#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# An idle TCP connection gets keep-alives that the gateway answers, and stays usable.
# Then the gateway goes silent: after a minute without anything from it the agent gives the connection
# up (IDLED) and tells the application "kvsgx_unreachable". When the gateway answers again, a
# connect request from the application brings the tunnel back and traffic flows.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin --verbose

expect_ok "traffic flows before" http_download_matches 80
# One HTTP/1.1 request, 22 s of silence (a keep-alive is due after 15 to 20 s), a second request.
idle_connection_works() {
    in_client python3 - "$HARNESS_SERVER_ADDR" <<'PY'
import socket, sys, time
s = socket.create_connection((sys.argv[1], 80), timeout=10)
def get():
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"</html>" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.") and b" 200 " in data.split(b"\r\n")[0] + b" "
ok = get()
time.sleep(22)
sys.exit(0 if ok and get() else 1)
PY
}
expect_ok "an idle TCP connection stays usable" idle_connection_works
expect_ok "the gateway answered a TCP keep-alive" grep -q "keep-alive for TCP flow" "$SESSION_DIR/gateway.log"
in_client python3 "$SESSION_CTL" tray --seconds 150 --until kvsgx_unreachable >"$SESSION_DIR/tray.log" 2>&1 &
tray_pid=$!
sleep 1
kill -USR1 "$SESSION_GW_PID"
if wait "$tray_pid"; then
    echo "ok: the application was told \"kvsgx_unreachable\""
else
    e2e_fail "no \"kvsgx_unreachable\" for the application"
    cat "$SESSION_DIR/tray.log" >&2
fi
expect_log 5 "Transitioning to IDLED state due to lost connectivity"
expect_log 5 "Entering state IDLED"

kill -USR2 "$SESSION_GW_PID"
expect_ok "connect request sent" in_client python3 "$SESSION_CTL" tray --connect --seconds 2
expect_log 10 "Connect request received via IPC"
expect_ok "tunnel back up" session_wait 30 session_tunnel_up
expect_ok "traffic flows after the connect" session_wait 20 http_download_matches 80
