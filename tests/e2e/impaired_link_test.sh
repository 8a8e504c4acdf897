#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The agent on a link that flips one bit in 1 % of the frames each way (tools/impair_bridge
# between the client and the router): what reaches a program arrives intact or not at all. HTTP
# downloads through the agent are compared byte for byte, DNS answers and UDP echoes checked;
# the same download routed directly (bound to the physical device) shows the link's damage
# is what the host's own checksums catch.
source "$(dirname "$0")/impair_common.sh"
impair_begin --seed "${IMPAIR_SEED:-20261213}" --a2b flip=0.01 --b2a flip=0.01

head -c 16777216 /dev/urandom >"$SESSION_DIR/www/big.bin"
chmod a+r "$SESSION_DIR/www/big.bin"

for round in 1 2 3; do
    result="$(impair_download)"
    echo "download $round through the agent: $result"
    [ "$result" != WRONG ] || e2e_fail "download $round through the agent delivered wrong bytes"
done
result="$(impair_download --interface "$HARNESS_CLIENT_DEV")"
echo "download routed directly: $result"
[ "$result" = intact ] || e2e_fail "direct download: $result"

# DNS queries and UDP echoes, each on a flow of its own: every answer that comes is the right one.
udp_counts="$(impair_udp_answers 200 1)"
echo "DNS and UDP echo: answered and wrong: $udp_counts"
read -r udp_answered udp_wrong <<<"$udp_counts"
[ "${udp_wrong:-1}" = 0 ] || e2e_fail "wrong DNS answers or UDP echoes: $udp_wrong"
[ "${udp_answered:-0}" -gt 300 ] || e2e_fail "too few DNS answers and UDP echoes: $udp_answered of 400"

impair_link_stop
grep "impair_bridge:" "$SESSION_DIR/impair.log"
flipped="$(grep -o 'b2a .* flipped [0-9]*' "$SESSION_DIR/impair.log" | grep -o '[0-9]*$')"
[ "${flipped:-0}" -gt 50 ] || e2e_fail "the bridge flipped only ${flipped:-0} bits towards the client"
expect_log 1 "dropping damaged datagram from the gateway"
expect_ok "agent still running" agent_alive
