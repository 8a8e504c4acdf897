#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# Short TCP connections through the agent where the server closes first, on a link that
# reorders, duplicates and loses frames towards the client (tools/impair_bridge between the
# client and the router; IMPAIR_B2A overrides the impairment): every connection gets its whole
# answer, and once the retransmissions are over no client socket is left in LAST-ACK and the
# agent dropped none of their segments, since a flow stays until the server's ACK covers the
# program's FIN, and a while after for late copies.
source "$(dirname "$0")/impair_common.sh"
impair_begin --seed "${IMPAIR_SEED:-20261213}" --b2a "${IMPAIR_B2A:-reorder=0.25,dup=0.05,loss=0.05}"

CONNECTIONS=100

# One HTTP/1.0 GET per connection, read to the end: the server closes first. Prints the client
# ports, then "complete N".
in_client python3 - "$HARNESS_SERVER_ADDR" "$SESSION_DIR/www/index.html" "$CONNECTIONS" \
    >"$SESSION_DIR/short.out" <<'PY'
import socket, sys, time
server, page, count = sys.argv[1], open(sys.argv[2], "rb").read(), int(sys.argv[3])
complete, ports, deadline = 0, [], time.monotonic() + 90
for i in range(count):
    if time.monotonic() > deadline:
        break
    try:
        s = socket.create_connection((server, 80), timeout=10)
    except OSError:
        continue
    ports.append(s.getsockname()[1])
    answer = b""
    try:
        s.sendall(b"GET /index.html HTTP/1.0\r\nHost: www.velmora.test\r\n\r\n")
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    except OSError:
        pass
    s.close()
    complete += answer.split(b"\r\n", 1)[0].endswith(b" 200 OK") and answer.endswith(b"\r\n\r\n" + page)
print("ports", *ports)
print("complete", complete)
PY
complete="$(awk '$1 == "complete" {print $2}' "$SESSION_DIR/short.out")"
echo "short connections with the whole answer: ${complete:-0} of $CONNECTIONS"
[ "${complete:-0}" = "$CONNECTIONS" ] || e2e_fail "only ${complete:-0} of $CONNECTIONS connections got the whole answer"

# Client sockets to the server still closing (LAST-ACK, FIN-WAIT-1/2, CLOSING).
closing_sockets() {
    in_client ss -Htan state last-ack state fin-wait-1 state fin-wait-2 state closing \
        dst "$HARNESS_SERVER_ADDR" dport = :80 | wc -l
}
no_closing_sockets() { [ "$(closing_sockets)" = 0 ]; }
start=$SECONDS
session_wait 30 no_closing_sockets
echo "closing sockets settled after $((SECONDS - start)) s"
stranded="$(in_client ss -Htan state last-ack dst "$HARNESS_SERVER_ADDR" dport = :80 | wc -l)"
echo "client sockets stranded in LAST-ACK: $stranded"
if [ "$stranded" != 0 ]; then
    in_client ss -tanio state last-ack dst "$HARNESS_SERVER_ADDR" dport = :80 | head -n 7
    e2e_fail "$stranded client sockets stranded in LAST-ACK"
fi

# The agent's drops of these connections' segments: the program's (by client port) and the
# server's (by the NAT port of the flow).
drops="$(session_agent_log | python3 -c '
import re, sys
server, ports = re.escape(sys.argv[1]), set(sys.argv[2:])
nat, unknown, not_found = set(), 0, 0
for line in sys.stdin:
    m = re.search(r"TCP First Packet found: Dst = " + server + r":80 SRC:SNAT Port = (\d+):(\d+)", line)
    if m and m.group(1) in ports:
        nat.add(m.group(2))
    m = re.search(r"Dropping unknown TCP packet.* src : [\d.]+:(\d+) dst : " + server + ":80", line)
    unknown += bool(m and m.group(1) in ports)
    m = re.search(r"flow info NOT found dropping pkt for dstPort : (\d+)", line)
    not_found += bool(m and m.group(1) in nat)
print(unknown, not_found)
' "$HARNESS_SERVER_ADDR" $(awk '$1 == "ports" {$1 = ""; print}' "$SESSION_DIR/short.out"))"
read -r program_drops server_drops <<<"$drops"
echo "agent drops of their segments: from the program ${program_drops:-?}, from the server ${server_drops:-?}"
[ "${program_drops:-1}" = 0 ] || e2e_fail "the agent dropped ${program_drops:-?} of the program's segments as unknown"
[ "${server_drops:-1}" = 0 ] || e2e_fail "the agent dropped ${server_drops:-?} of the server's segments without a flow"

impair_link_stop
grep "impair_bridge:" "$SESSION_DIR/impair.log"
for what in lost duplicated reordered; do
    n="$(grep -o "b2a .* $what [0-9]*" "$SESSION_DIR/impair.log" | grep -o '[0-9]*$')"
    [ "${n:-0}" -gt 5 ] || e2e_fail "the bridge $what only ${n:-0} frames towards the client"
done
expect_ok "agent still running" agent_alive
