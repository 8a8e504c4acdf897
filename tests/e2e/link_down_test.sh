#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The physical link goes down: the agent moves to REPAIRING and tells the system it is
# reasserting; when the link comes back (and its default route, as DHCP would restore it) the
# agent rebuilds its interfaces and traffic flows again.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin

expect_ok "traffic flows before" http_download_matches 80
python3 "$SESSION_CTL" control "$SESSION_SOCKET" watch 60 --until reasserting >"$SESSION_DIR/watch.log" 2>&1 &
watch_pid=$!
sleep 0.5
ip -n "$HARNESS_NS_CLIENT" link set "$HARNESS_CLIENT_DEV" down
expect_log 20 "Entering state REPAIRING"
if wait "$watch_pid"; then echo "ok: status reasserting"; else e2e_fail "no reasserting status"; cat "$SESSION_DIR/watch.log" >&2; fi

ip -n "$HARNESS_NS_CLIENT" link set "$HARNESS_CLIENT_DEV" up
ip -n "$HARNESS_NS_CLIENT" route replace default via "$HARNESS_ROUTER_CLIENT_ADDR" dev "$HARNESS_CLIENT_DEV"
expect_ok "status connected again" python3 "$SESSION_CTL" control "$SESSION_SOCKET" watch 60 --until connected
expect_ok "tunnel back up" session_wait 60 session_tunnel_up
expect_ok "traffic flows after the link returns" session_wait 60 http_download_matches 80
expect_ok "agent still running" agent_alive
