#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The agent is killed with SIGKILL while connected. Started again, it clears what the dead run
# left: after the new start its routes are there exactly once, traffic flows, and after vpn.stop
# none of its routes remain.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin

agent_route_count() { ip -n "$HARNESS_NS_CLIENT" route show proto "$E2E_ROUTE_PROTO" | wc -l; }
expected="$(agent_route_count)"
expect_ok "the connected agent has its routes" test "$expected" -ge 3

kill -9 "$SESSION_AGENT_PID"
wait "$SESSION_AGENT_PID" 2>/dev/null
echo "after SIGKILL: $(agent_route_count) agent routes left behind"

session_start_agent || e2e_fail "agent did not start again"
session_configure || e2e_fail "agent did not connect again"
expect_ok "routes present exactly once after the restart" test "$(agent_route_count)" -eq "$expected"
expect_ok "no duplicate routes" bash -c '[ -z "$(ip -n "$0" route show proto "$1" | sort | uniq -d)" ]' \
    "$HARNESS_NS_CLIENT" "$E2E_ROUTE_PROTO"
expect_ok "traffic flows after the restart" http_download_matches 80

session_stop_agent
expect_ok "no agent routes after vpn.stop" test "$(agent_route_count)" -eq 0
expect_ok "tunnel device gone" bash -c '! ip -n "$0" link show skyvane0 >/dev/null 2>&1' "$HARNESS_NS_CLIENT"
