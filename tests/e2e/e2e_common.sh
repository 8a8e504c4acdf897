# Shared by the end-to-end shell tests: skip when the machine cannot run them, start a session
# in namespaces made for this test, tear it down on every exit, small assertions.
set -uo pipefail

E2E_SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
E2E_BUILD="${VELMORA_BINARY_DIR:-$E2E_SRC/build}"
source "$E2E_SRC/tools/netns/harness.sh"
source "$E2E_SRC/tools/netns/session.sh"

E2E_NAME="$(basename "$0" .sh)"
# Every log of a failed run goes here (E2E_ARTIFACTS overrides it).
E2E_ARTIFACTS="${E2E_ARTIFACTS:-$E2E_BUILD/test-artifacts/$E2E_NAME}"
E2E_FAILED=0
E2E_ROUTE_PROTO=147  # rtm_protocol of the routes the agent adds

e2e_skip() {
    echo "SKIP $E2E_NAME: $*"
    exit 0
}

e2e_fail() {
    echo "FAIL $E2E_NAME: $*" >&2
    E2E_FAILED=1
}

e2e_finish() {
    local rc=$?
    if [ "$E2E_FAILED" = 1 ] || [ $rc -ne 0 ]; then
        echo "--- gateway log" >&2
        tail -n 20 "${SESSION_DIR:-}/gateway.log" 2>/dev/null >&2
        echo "--- agent log (errors and states)" >&2
        session_agent_log | grep -E "ERROR|WARN|Entering state" | tail -n 40 >&2
        session_keep_logs "$E2E_ARTIFACTS" && echo "logs of the run in $E2E_ARTIFACTS" >&2
        rc=1
    fi
    trap - EXIT INT TERM
    session_down
    [ $rc -eq 0 ] && echo "PASS $E2E_NAME"
    exit $rc
}

# e2e_begin [test_gateway options...]: skips or starts everything with the tunnel connected.
# E2E_BEFORE_AGENT, when set, names a command run after the namespaces are up, before the agent.
e2e_begin() {
    local why
    why="$(harness_why_not)"
    [ -z "$why" ] || e2e_skip "$why"
    [ -x "$E2E_BUILD/com.velmora.skyvane.agent.extension" ] || e2e_skip "agent program not built in $E2E_BUILD"
    [ -x "$E2E_BUILD/tools/test_gateway/test_gateway" ] || e2e_skip "test gateway not built in $E2E_BUILD"
    command -v curl >/dev/null || e2e_skip "needs curl"
    command -v openssl >/dev/null || e2e_skip "needs openssl"
    trap e2e_finish EXIT
    trap 'exit 1' INT TERM
    rm -rf "$E2E_ARTIFACTS"
    if [ -n "${E2E_BEFORE_AGENT:-}" ]; then
        session_prepare "$E2E_BUILD" "$@" && $E2E_BEFORE_AGENT && session_start_agent && session_configure
    else
        session_start "$E2E_BUILD" "$@"
    fi || { e2e_fail "session did not start"; exit 1; }
}

in_client() { ip netns exec "$HARNESS_NS_CLIENT" "$@"; }

# expect_ok DESCRIPTION CMD...
expect_ok() {
    local what="$1"
    shift
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; else e2e_fail "$what"; fi
}

# expect_log SECONDS TEXT: waits for a fixed text in the agent's log.
expect_log() {
    if session_wait "$1" e2e_log_has "$2"; then echo "ok: agent logged \"$2\""; else e2e_fail "agent did not log \"$2\""; fi
}
e2e_log_has() { session_agent_log | grep -qF -- "$1"; }

# An HTTP download through the tunnel, compared byte for byte with the served file.
http_download_matches() {
    local port="$1" out="$SESSION_DIR/download.$1"
    in_client curl -sS --max-time 30 -o "$out" "http://$HARNESS_SERVER_ADDR:$port/blob.bin" && cmp -s "$out" "$SESSION_DIR/www/blob.bin"
}

agent_alive() { kill -0 "$SESSION_AGENT_PID" 2>/dev/null; }

# udp_refused ADDR PORT: true when a connected UDP socket sees the ICMP error as ECONNREFUSED.
udp_refused() {
    in_client python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((sys.argv[1], int(sys.argv[2])))
for _ in range(3):
    try:
        s.send(b"anyone there?")
        s.recv(100)
        sys.exit(1)
    except ConnectionRefusedError:
        sys.exit(0)
    except OSError:
        continue
sys.exit(1)
PY
}
