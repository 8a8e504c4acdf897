#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The gateway goes silent: after a minute without anything from it the agent gives the connection
# up (IDLED) and tells the application "kvsgx_unreachable". When the gateway answers again, a
# connect request from the application brings the tunnel back and traffic flows.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin

expect_ok "traffic flows before" http_download_matches 80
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
