#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The gateway's answers other than an acknowledgement: a drop verdict refuses a flow, ICMP errors
# (made up by the gateway, and relayed from a server) reach the program, and a flood of malformed
# datagrams from the gateway's port leaves the agent running and carrying traffic, and a gateway
# that expects another token refuses new flows.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin --drop-port 8080 --icmp-error-port 9 --flood-count 20000

if in_client curl -sS --max-time 4 -o /dev/null "http://$HARNESS_SERVER_ADDR:8080/" 2>/dev/null; then
    e2e_fail "a flow the gateway dropped was carried"
else
    echo "ok: a flow the gateway dropped is refused"
fi
expect_log 5 "KVSG has dropped the flow request due to policy or error : Policy Match"
expect_log 5 "As this flow has been already dropped from the SVSG"

expect_ok "ICMP error from the gateway reaches the program" udp_refused "$HARNESS_SERVER_ADDR" 9
expect_log 5 "got ICMP Error"
expect_ok "ICMP error relayed from the server reaches the program" udp_refused "$HARNESS_SERVER_ADDR" 9999
in_client curl -sS --max-time 8 -o /dev/null "http://$HARNESS_SERVER_ADDR:9/" 2>/dev/null
rc=$?
if [ $rc -eq 7 ]; then echo "ok: a TCP connect answered with an ICMP error is refused at once"; else e2e_fail "TCP connect to the ICMP-error port: curl status $rc, not 7"; fi

kill -HUP "$SESSION_GW_PID"
expect_ok "gateway flooded the agent" session_wait 30 grep -q "flooded" "$SESSION_DIR/gateway.log"
sleep 1
expect_log 10 "Digests are not equal!"
expect_ok "agent survives the flood" agent_alive
expect_ok "traffic still flows after the flood" http_download_matches 80

# A gateway that expects another token refuses new flows with "Invalid Token".
kill "$SESSION_GW_PID"
wait "$SESSION_GW_PID" 2>/dev/null
openssl rand -base64 48 | tr -d '\n' >"$SESSION_DIR/other-token.b64"
session_start_gateway --token-file "$SESSION_DIR/other-token.b64" || e2e_fail "gateway did not start again"
if in_client curl -sS --max-time 4 -o /dev/null "http://$HARNESS_SERVER_ADDR/" 2>/dev/null; then
    e2e_fail "a flow with the wrong token was carried"
else
    echo "ok: a flow with the wrong token is refused"
fi
expect_log 5 "KVSG has dropped the flow request due to policy or error : Invalid Token"
