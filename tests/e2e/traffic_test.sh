#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# Real traffic from a program in the client namespace through the agent and the test gateway:
# HTTP downloads checked byte for byte on an encrypted port (80) and a clear port (443), DNS,
# UDP echo and ICMP echo. The gateway's log shows that each flow went through it.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin --verbose

expect_ok "HTTP download on port 80 matches byte for byte" http_download_matches 80
expect_ok "HTTP download on port 443 matches byte for byte" http_download_matches 443
expect_ok "DNS query answered" in_client python3 "$SESSION_CTL" dns www.velmora.test "$HARNESS_SERVER_ADDR"
expect_ok "UDP echo" in_client python3 "$SESSION_CTL" udp "$HARNESS_SERVER_ADDR" 7 "udp through the tunnel"
expect_ok "ICMP echo" in_client ping -c 3 -i 0.2 -W 2 "$HARNESS_SERVER_ADDR"

gw="$SESSION_DIR/gateway.log"
expect_ok "port 80 flow encrypted at the gateway" grep -q "TCP flow .* to $HARNESS_SERVER_ADDR:80 encrypted" "$gw"
expect_ok "port 443 flow in clear at the gateway" grep -q "TCP flow .* to $HARNESS_SERVER_ADDR:443 in clear" "$gw"
expect_ok "DNS flow at the gateway" grep -q "UDP flow .* to $HARNESS_SERVER_ADDR:53 " "$gw"
expect_ok "UDP echo flow at the gateway" grep -q "UDP flow .* to $HARNESS_SERVER_ADDR:7 " "$gw"
expect_ok "ICMP flow at the gateway" grep -q "ICMP flow .* to $HARNESS_SERVER_ADDR:" "$gw"
expect_ok "no digest failures in the agent" bash -c '! cat "$0"/*.log* | grep -q "Digests are not equal"' "$SESSION_AGENT_LOG_DIR"

session_stop_agent
expect_ok "vpn.stop leaves no agent routes" bash -c '[ -z "$(ip -n "$0" route show proto "$E2E_ROUTE_PROTO")" ]' "$HARNESS_NS_CLIENT"
