#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# Many UDP and TCP flows opened at the same moment from many threads: the test gateway, which
# reads the agent's datagrams on one socket in the order they arrive, logs the sequence number of
# each new flow's metadata block; the numbers must be strictly increasing, as a gateway that
# refuses a number not after the last one requires.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin --verbose

# 3 rounds of 64 threads, each opening a UDP flow (echo) and a TCP flow (HTTP) at once.
in_client python3 - "$HARNESS_SERVER_ADDR" <<'PY'
import socket, sys, threading
server = sys.argv[1]
def flows(start):
    start.wait()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    try:
        u.sendto(b"hello", (server, 7))
    except OSError:
        pass
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.settimeout(3)
    try:
        t.connect((server, 80))
    except OSError:
        pass
    try:
        u.recv(100)
    except OSError:
        pass
    u.close()
    t.close()
for _ in range(3):
    start = threading.Event()
    threads = [threading.Thread(target=flows, args=(start,)) for _ in range(64)]
    for th in threads:
        th.start()
    start.set()
    for th in threads:
        th.join()
PY

sleep 1
numbers="$SESSION_DIR/sequence-numbers"
sed -n 's/^test_gateway: .* flow .*, sequence \([0-9]*\).*/\1/p' "$SESSION_DIR/gateway.log" >"$numbers"
count=$(wc -l <"$numbers")
if [ "$count" -lt 300 ]; then
    e2e_fail "the gateway saw $count new flows, not the 384 opened"
else
    echo "ok: the gateway saw $count new flows"
fi
disorder=$(awk 'NR > 1 && $1 <= last {n++; if (!first) first = NR ": " last " then " $1} {last = $1}
    END {if (n) print n " (first at block " first ")"}' "$numbers")
if [ -n "$disorder" ]; then
    e2e_fail "blocks out of order on the wire: $disorder"
else
    echo "ok: every block's number is above the one before it on the wire"
fi
