# An end-to-end session on top of the namespace harness: key pair and token made for the run,
# test servers, the test gateway, the agent with its configuration. Source after harness.sh.
#
#   session_start BUILD_DIR [test_gateway options...]   everything up, tunnel connected
#   session_prepare BUILD_DIR [test_gateway options...] the same without the agent
#   session_start_agent / session_configure / session_stop_agent
#   session_down                                        everything down (also from a trap)
#
# Sets SESSION_DIR (keys, logs, the agent's VELMORA_ROOT), SESSION_SOCKET, SESSION_GW_PID,
# SESSION_AGENT_PID, SESSION_AGENT_LOG_DIR. session_keep_logs DIR copies every log of the run.
#
# SESSION_READY_SECONDS (60): how long the test servers, the test gateway and the agent may take
# to come up (a loaded machine needs more than an idle one; a program that ends fails at once).

SESSION_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SESSION_CTL="$SESSION_SRC/tools/netns/agentctl.py"
SESSION_AUTH_HOST=10.231.2.50

session_log() { echo "session: $*" >&2; }

session_start() {
    session_prepare "$@" || return 1
    session_start_agent || return 1
    session_configure || return 1
}

# Everything but the agent: namespaces, key pair, token, content, test servers, test gateway.
session_prepare() {
    SESSION_BUILD="$(cd "$1" && pwd)"
    shift
    SESSION_AGENT_BIN="$SESSION_BUILD/com.velmora.skyvane.agent.extension"
    SESSION_GW_BIN="$SESSION_BUILD/tools/test_gateway/test_gateway"
    local b
    for b in "$SESSION_AGENT_BIN" "$SESSION_GW_BIN"; do
        [ -x "$b" ] || { session_log "not built: $b"; return 1; }
    done
    command -v openssl >/dev/null || { session_log "needs openssl"; return 1; }
    command -v python3 >/dev/null || { session_log "needs python3"; return 1; }
    SESSION_DIR="$(mktemp -d /tmp/velmora-e2e.XXXXXX)"
    SESSION_AGENT_LOG_DIR="$SESSION_DIR/root/var/log/velmora"
    harness_up || return 1
    session_make_keys || return 1
    session_make_content || return 1
    harness_spawn "$HARNESS_NS_SERVER" "$SESSION_DIR/servers.log" python3 "$SESSION_SRC/tools/netns/test_servers.py" \
        --bind "$HARNESS_SERVER_ADDR" --root "$SESSION_DIR/www" --http-port 80 --http-port 443 \
        --answer "$HARNESS_SERVER_ADDR"
    SESSION_SERVERS_PID=$HARNESS_LAST_PID
    session_start_gateway "$@" || return 1
    session_wait_ready "$SESSION_SERVERS_PID" grep -qs "ready" "$SESSION_DIR/servers.log" \
        || { session_log "test servers did not start"; tail -n 20 "$SESSION_DIR/servers.log" >&2; return 1; }
}

# The gateway's key pair and the agent token, made for this run only.
session_make_keys() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$SESSION_DIR/gateway_key.pem" 2>/dev/null || return 1
    chmod 0600 "$SESSION_DIR/gateway_key.pem"
    openssl pkey -in "$SESSION_DIR/gateway_key.pem" -pubout -out "$SESSION_DIR/gateway_pub.pem" 2>/dev/null || return 1
    openssl rand -base64 48 | tr -d '\n' >"$SESSION_DIR/token.b64"
    chmod 0600 "$SESSION_DIR/token.b64"
    python3 - "$SESSION_DIR/gateway_pub.pem" "$SESSION_DIR/token.b64" "$HARNESS_GW_ADDR" "$SESSION_AUTH_HOST" \
        "$SESSION_DIR/config.json" <<'PY' || return 1
import json, os, sys
pub, token, gw, auth, out = sys.argv[1:]
config = {"kelvo_token": open(token).read().strip(), "public_key": open(pub).read(),
          "kvsg_ip": gw, "auth_host": auth}
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(config, f)
PY
}

# Files the HTTP servers offer: a page and 4 MiB of random bytes.
session_make_content() {
    mkdir -p "$SESSION_DIR/www" || return 1
    echo "<html><body>Hello through the tunnel</body></html>" >"$SESSION_DIR/www/index.html"
    head -c 4194304 /dev/urandom >"$SESSION_DIR/www/blob.bin"
    chmod -R a+rX "$SESSION_DIR/www"
}

session_start_gateway() {
    harness_spawn "$HARNESS_NS_GW" "$SESSION_DIR/gateway.log" "$SESSION_GW_BIN" \
        --key "$SESSION_DIR/gateway_key.pem" --listen "$HARNESS_GW_ADDR" --port "$HARNESS_GW_PORT" \
        --relay-dev "$HARNESS_RELAY_DEV" --relay-addr "$HARNESS_RELAY_ADDR" \
        --token-file "$SESSION_DIR/token.b64" "$@"
    SESSION_GW_PID=$HARNESS_LAST_PID
    session_wait_ready "$SESSION_GW_PID" grep -qs "listening" "$SESSION_DIR/gateway.log" \
        || { session_log "gateway did not start"; tail -n 20 "$SESSION_DIR/gateway.log" >&2; return 1; }
}

session_start_agent() {
    SESSION_SOCKET="$SESSION_DIR/control.sock"
    rm -f "$SESSION_SOCKET"
    mkdir -p "$SESSION_DIR/root"
    harness_spawn "$HARNESS_NS_CLIENT" "$SESSION_DIR/agent.out" env "VELMORA_ROOT=$SESSION_DIR/root" \
        "$SESSION_AGENT_BIN" --info-plist "$SESSION_SRC/packaging/Info.plist" --control-socket "$SESSION_SOCKET"
    SESSION_AGENT_PID=$HARNESS_LAST_PID
    session_wait_ready "$SESSION_AGENT_PID" test -S "$SESSION_SOCKET" \
        || { session_log "agent control socket did not appear"; tail -n 20 "$SESSION_DIR/agent.out" >&2; return 1; }
}

# Hands the agent its configuration as the application does, then waits for the tunnel.
session_configure() {
    python3 "$SESSION_CTL" control "$SESSION_SOCKET" start "$SESSION_DIR/config.json" --log-level "${SESSION_LOG_LEVEL:-debug}" >/dev/null \
        || { session_log "vpn.start refused"; return 1; }
    session_wait 30 session_tunnel_up || { session_log "tunnel routes did not appear"; return 1; }
}

# True when the agent's two half-default routes are on its tunnel device.
session_tunnel_up() {
    local routes
    routes="$(ip -n "$HARNESS_NS_CLIENT" route show 2>/dev/null)"
    grep -q "^0.0.0.0/1 .*skyvane0" <<<"$routes" && grep -q "^128.0.0.0/1 .*skyvane0" <<<"$routes"
}

session_stop_agent() {
    python3 "$SESSION_CTL" control "$SESSION_SOCKET" stop >/dev/null 2>&1 || true
    session_wait 30 session_not_running "$SESSION_AGENT_PID" || kill -9 "$SESSION_AGENT_PID" 2>/dev/null || true
    wait "$SESSION_AGENT_PID" 2>/dev/null || true
}

# The UDP receive-buffer errors of the client namespace so far (/proc/net/snmp): datagrams the
# kernel queued to a socket and dropped there for want of room.
session_rcvbuf_errors() {
    ip netns exec "$HARNESS_NS_CLIENT" awk '/^Udp:/ {
        if (!col) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") col = i }
        else { print $col; exit } }' /proc/net/snmp
}

session_not_running() { ! kill -0 "$1" 2>/dev/null; }

# session_wait SECONDS CMD...: polls CMD every 0.2 s until it succeeds or time is up.
session_wait() {
    local end=$((SECONDS + $1))
    shift
    while [ $SECONDS -lt $end ]; do
        "$@" && return 0
        sleep 0.2
    done
    "$@"
}

# session_wait_ready PID CMD...: polls CMD until it succeeds; fails once the program PID has
# ended without it or after SESSION_READY_SECONDS.
session_wait_ready() {
    local pid="$1" end=$((SECONDS + ${SESSION_READY_SECONDS:-60}))
    shift
    while [ $SECONDS -lt $end ]; do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || { "$@"; return; }
        sleep 0.2
    done
    "$@"
}

# The agent's log files (none before the session is prepared).
session_agent_log() {
    local f
    [ -n "${SESSION_AGENT_LOG_DIR:-}" ] || return 0
    for f in "$SESSION_AGENT_LOG_DIR"/*.log.* "$SESSION_AGENT_LOG_DIR"/*.log; do
        [ -f "$f" ] && cat "$f"
    done
    return 0
}

# session_keep_logs DIR: copies the run's logs (test servers, gateway, agent output and log
# files) into DIR, for a run that failed; safe at any stage (fails when nothing was made yet).
session_keep_logs() {
    [ -n "${SESSION_DIR:-}" ] && [ -d "$SESSION_DIR" ] || return 1
    mkdir -p "$1" || return 1
    local f
    for f in servers.log gateway.log agent.out; do
        [ -f "$SESSION_DIR/$f" ] && cp "$SESSION_DIR/$f" "$1/"
    done
    if [ -d "$SESSION_AGENT_LOG_DIR" ]; then
        mkdir -p "$1/agent-logs" && cp -r "$SESSION_AGENT_LOG_DIR/." "$1/agent-logs/"
    fi
    return 0
}

# Everything down when the calling script ends, keeping its exit status; INT and TERM end it.
session_down_on_exit() {
    trap _session_finish EXIT
    trap 'exit 1' INT TERM
}

_session_finish() {
    local rc=$?
    trap - EXIT INT TERM
    session_down
    exit $rc
}

session_down() {
    harness_down
    if [ -n "${SESSION_DIR:-}" ] && [ -d "$SESSION_DIR" ]; then
        if [ "${SESSION_KEEP:-0}" = 1 ]; then
            session_log "kept $SESSION_DIR"
        else
            rm -rf "$SESSION_DIR"
        fi
    fi
}
