# Shared by the end-to-end tests on an impaired link: e2e_begin with tools/impair_bridge put in
# between the client and the router before the agent starts (moving the router's end of the link
# takes the client's link down, which an agent already running would have to repair).
#
#   impair_begin [impair_bridge options...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"
source "$E2E_SRC/tools/impair_bridge/impair_link.sh"
IMPAIR_BRIDGE="$E2E_BUILD/tools/impair_bridge/impair_bridge"

impair_begin() {
    [ -x "$IMPAIR_BRIDGE" ] || e2e_skip "impair_bridge not built in $E2E_BUILD"
    IMPAIR_ARGS=("$@")
    E2E_BEFORE_AGENT=_impair_up e2e_begin
}

_impair_up() { impair_link_up "$IMPAIR_BRIDGE" "$SESSION_DIR/impair.log" "${IMPAIR_ARGS[@]}"; }

# impair_download [CURL OPTIONS...]: fetches big.bin from the server (IMPAIR_DOWNLOAD_SECONDS at
# most, 120 by default): "intact", "failed" (curl gave up) or "WRONG" (bytes differ).
impair_download() {
    local out="$SESSION_DIR/big.out"
    rm -f "$out"
    if ! in_client curl -sS --max-time "${IMPAIR_DOWNLOAD_SECONDS:-120}" -o "$out" "$@" \
        "http://$HARNESS_SERVER_ADDR:80/big.bin" 2>/dev/null; then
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

# impair_udp_answers COUNT TIMEOUT: COUNT DNS queries and COUNT UDP echoes of 600 random bytes,
# each on a flow of its own, waiting TIMEOUT seconds for each answer; prints how many were
# answered and how many answers were wrong.
impair_udp_answers() {
    in_client python3 - "$HARNESS_SERVER_ADDR" "$1" "$2" <<'PY'
import os, socket, struct, sys
server, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
answered = wrong = 0
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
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
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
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
}
