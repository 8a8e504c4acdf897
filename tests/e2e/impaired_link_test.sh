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

# download [CURL OPTIONS...]: "intact", "failed" (curl gave up) or "WRONG" (bytes differ).
download() {
    local out="$SESSION_DIR/big.out"
    rm -f "$out"
    if ! in_client curl -sS --max-time 120 -o "$out" "$@" "http://$HARNESS_SERVER_ADDR:80/big.bin" 2>/dev/null; then
        echo failed
    elif cmp -s "$out" "$SESSION_DIR/www/big.bin"; then
        echo intact
    else
        echo WRONG
        # Where they differ, for the log: sizes and the first differing bytes (offset, octal values).
        echo "got $(stat -c %s "$out") bytes, want $(stat -c %s "$SESSION_DIR/www/big.bin")" >&2
        cmp -l "$out" "$SESSION_DIR/www/big.bin" 2>&1 | head -n 8 >&2
    fi
}

for round in 1 2 3; do
    result="$(download)"
    echo "download $round through the agent: $result"
    [ "$result" != WRONG ] || e2e_fail "download $round through the agent delivered wrong bytes"
done
result="$(download --interface "$HARNESS_CLIENT_DEV")"
echo "download routed directly: $result"
[ "$result" = intact ] || e2e_fail "direct download: $result"

# DNS queries and UDP echoes, each on a flow of its own: every answer that comes is the right one.
udp_counts="$(in_client python3 - "$HARNESS_SERVER_ADDR" <<'PY'
import os, socket, struct, sys
server = sys.argv[1]
answered = wrong = 0
for i in range(200):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    qid = i + 1
    query = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"\x03www\x07velmora\x04test\x00" + struct.pack("!HH", 1, 1)
    s.sendto(query, (server, 53))
    try:
        data = s.recv(2048)
        answered += 1
        if data[:2] != query[:2] or data[-4:] != socket.inet_aton(server):
            wrong += 1
    except OSError:
        pass
    s.close()
for i in range(200):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    text = os.urandom(600)
    s.sendto(text, (server, 7))
    try:
        data = s.recv(2048)
        answered += 1
        wrong += data != text
    except OSError:
        pass
    s.close()
print(answered, wrong)
PY
)"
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
