#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# Once the tunnel is up, the gateway's datagrams reach the client with their checksums unfinished
# (the router's device towards the client leaves them to its transmit offload, and
# tools/impair_bridge copies frames on as they come) and one bit flipped in 10 % of them. The
# client's own stack drops every such datagram; through the agent nothing wrong may reach a program
# either: downloads fail or arrive intact, no wrong DNS answer or UDP echo, and the agent counts the
# damaged datagrams it dropped.
source "$(dirname "$0")/impair_common.sh"
impair_begin --seed "${IMPAIR_SEED:-20261214}" --as-received --b2a flip=0.1

head -c 4194304 /dev/urandom >"$SESSION_DIR/www/big.bin"
chmod a+r "$SESSION_DIR/www/big.bin"

ip netns exec "$HARNESS_NS_ROUTER" "$IMPAIR_BRIDGE" --device-checksums rc0 \
    || e2e_fail "transmit checksum offload of the router's rc0 not turned on"

IMPAIR_DOWNLOAD_SECONDS=10
result="$(impair_download)"
echo "download through the agent: $result"
[ "$result" != WRONG ] || e2e_fail "the download through the agent delivered wrong bytes"
result="$(impair_download --interface "$HARNESS_CLIENT_DEV")"
echo "download routed directly: $result"
[ "$result" != WRONG ] || e2e_fail "the direct download delivered wrong bytes"

udp_counts="$(impair_udp_answers 40 0.2)"
echo "DNS and UDP echo: answered and wrong: $udp_counts"
read -r udp_answered udp_wrong <<<"$udp_counts"
[ "${udp_wrong:-1}" = 0 ] || e2e_fail "wrong DNS answers or UDP echoes: $udp_wrong"

impair_link_stop
grep "impair_bridge:" "$SESSION_DIR/impair.log"
unfinished="$(grep -o 'b2a .* left unfinished [0-9]*' "$SESSION_DIR/impair.log" | grep -o '[0-9]*$')"
flipped="$(grep -o 'b2a .* flipped [0-9]*' "$SESSION_DIR/impair.log" | grep -o '[0-9]*$')"
[ "${unfinished:-0}" -gt 100 ] || e2e_fail "only ${unfinished:-0} frames reached the client unfinished"
[ "${flipped:-0}" -gt 10 ] || e2e_fail "the bridge flipped only ${flipped:-0} bits towards the client"
expect_log 1 "dropping damaged datagram from the gateway"
expect_ok "agent still running" agent_alive
