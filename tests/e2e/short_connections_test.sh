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
# server's (by the NAT port of the flow). A connection the program itself reset has no flow from
# its reset on: the late copies of its segments are dropped by design and not counted. The
# program's resets are the tunnel side's "Dropping TCP flow (RST)" line (module:line in the log).
# count_drops SERVER_ADDR PORT... < AGENT_LOG prints "PROGRAM_DROPS SERVER_DROPS".
program_reset_line="$(grep -n 'Dropping TCP flow (RST)' "$E2E_SRC/products/travo/ttravo_tun_handler.cpp" | cut -d: -f1)"
count_drops() {
    python3 -c '
import re, sys
server, reset_line, ports = re.escape(sys.argv[1]), sys.argv[2], set(sys.argv[3:])
conn, reset = {}, set()  # NAT port -> client port; client ports the program reset
program, from_server = 0, 0
for line in sys.stdin:
    m = re.search(r"TCP First Packet found: Dst = " + server + r":80 SRC:SNAT Port = (\d+):(\d+)", line)
    if m and m.group(1) in ports:
        conn[m.group(2)] = m.group(1)
        reset.discard(m.group(1))
    m = re.search(r"\(t_travo:" + reset_line + r"\) Dropping TCP flow \(RST\) : (\d+)", line)
    if m and m.group(1) in conn:
        reset.add(conn[m.group(1)])
    m = re.search(r"Dropping unknown TCP packet.* src : [\d.]+:(\d+) dst : " + server + ":80", line)
    program += bool(m and m.group(1) in ports and m.group(1) not in reset)
    m = re.search(r"flow info NOT found dropping pkt for dstPort : (\d+)", line)
    from_server += bool(m and m.group(1) in conn and conn[m.group(1)] not in reset)
print(program, from_server)
' "$1" "$program_reset_line" "${@:2}"
}

# The count on a made-up log: after the program's reset, late segments of both sides are left
# out; a drop without a reset, or after the server's reset, counts.
fake_log="$(cat <<LOG
INFO (t_travo:1) TCP First Packet found: Dst = 192.0.2.80:80 SRC:SNAT Port = 40001:50001 Packet Len = 0
INFO (t_travo:$program_reset_line) Dropping TCP flow (RST) : 50001
INFO (t_travo:2) tTravo::rawPacketHandler flow info NOT found dropping pkt for dstPort : 50001  dstAddr : 10.0.0.2
INFO (t_travo:3) Dropping unknown TCP packet, i.e. neither a SYN/first packet or has a flow : src : 10.0.0.2:40001 dst : 192.0.2.80:80
INFO (t_travo:1) TCP First Packet found: Dst = 192.0.2.80:80 SRC:SNAT Port = 40002:50002 Packet Len = 0
INFO (t_travo:2) tTravo::rawPacketHandler flow info NOT found dropping pkt for dstPort : 50002  dstAddr : 10.0.0.2
INFO (t_travo:1) TCP First Packet found: Dst = 192.0.2.80:80 SRC:SNAT Port = 40003:50003 Packet Len = 0
INFO (t_travo:9999) Dropping TCP flow (RST) : 50003
INFO (t_travo:2) tTravo::rawPacketHandler flow info NOT found dropping pkt for dstPort : 50003  dstAddr : 10.0.0.2
INFO (t_travo:3) Dropping unknown TCP packet, i.e. neither a SYN/first packet or has a flow : src : 10.0.0.2:40004 dst : 192.0.2.80:80
LOG
)"
fake_counts="$(count_drops 192.0.2.80 40001 40002 40003 40004 <<<"$fake_log")"
echo "drops counted on a made-up log: $fake_counts (expected 1 2)"
[ -n "$program_reset_line" ] && [ "$fake_counts" = "1 2" ] || e2e_fail "the drop count is wrong on a made-up log"

drops="$(session_agent_log | count_drops "$HARNESS_SERVER_ADDR" $(awk '$1 == "ports" {$1 = ""; print}' "$SESSION_DIR/short.out"))"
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
