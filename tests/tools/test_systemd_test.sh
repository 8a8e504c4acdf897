#!/usr/bin/env bash
: <<'LABELS'
// labels: root
LABELS
# The stand-in for systemd (tools/test_systemd) on a bus of the test's own: GetUnit finds the
# socket and the service at systemd's object paths and no other unit (NoSuchUnit); the service's
# ActiveState is "active" while the socket-activated agent runs, "deactivating" while a stop waits
# for it and "inactive" before and after; a stop of the service
# ends the agent, an agent socket-activated right after that stop outlives the stop's kill timer
# (as when a user quits, restarts and signs in again at once), and the timer still kills an
# agent that ignores the stop. The kill timer is cut to 2 s with --stop-timeout.
set -uo pipefail
SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
BUILD="${VELMORA_BINARY_DIR:-$SRC/build}"
BIN="$BUILD/tools/test_systemd/test_systemd"
skip() { echo "SKIP test_systemd_test: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (the socket is root's)"
[ -x "$BIN" ] || skip "not built: $BIN"
for t in dbus-daemon dbus-send python3; do command -v "$t" >/dev/null || skip "needs $t"; done
source "$SRC/tests/support/dbus_config.sh"

WORK="$(mktemp -d)"
BUS_PID=""
SYSTEMD_PID=""
FAILED=0
fail() { echo "FAIL test_systemd_test: $*" >&2; FAILED=1; }
ok() { echo "ok: $*"; }
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }
wait_for() { for _ in $(seq 1 100); do "$@" && return 0; sleep 0.1; done; return 1; }
cleanup() {
    local p
    [ -n "$SYSTEMD_PID" ] && kill "$SYSTEMD_PID" 2>/dev/null && wait "$SYSTEMD_PID" 2>/dev/null
    # Agents left running by a failed check.
    for p in $(cat "$WORK/agents" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null && wait "$BUS_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

dbus_config "$WORK/bus.conf" "unix:path=$WORK/bus" || exit 1
dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile 2>"$WORK/bus.err" &
BUS_PID=$!
wait_for test -S "$WORK/bus" || { fail "no bus: $(cat "$WORK/bus.err")"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/bus"

# manager METHOD UNIT: a call to the stand-in's manager.
manager() {
    dbus-send --session --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 \
        "org.freedesktop.systemd1.Manager.$1" "string:$2" string:replace >/dev/null
}
# state UNIT: the ActiveState of UNIT's object, found with GetUnit.
state() {
    local path
    path="$(dbus-send --session --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 \
        org.freedesktop.systemd1.Manager.GetUnit "string:$1" 2>/dev/null | sed -n 's/^ *object path "\(.*\)"$/\1/p')" || return 1
    [ -n "$path" ] || return 1
    dbus-send --session --print-reply --dest=org.freedesktop.systemd1 "$path" org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.systemd1.Unit string:ActiveState | sed -n 's/^ *variant *string "\(.*\)"$/\1/p'
}
state_is() { [ "$(state "$1")" = "$2" ]; }
connect() {
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$WORK/agent.sock"
}
agents_started() { [ "$(grep -c . "$WORK/agents" 2>/dev/null)" = "$1" ]; }
agent() { sed -n "${1}p" "$WORK/agents"; }

# The agent: records its pid, accepts on the activation socket (descriptor 3), then waits; with
# "stubborn" in $WORK it ignores SIGTERM.
cat >"$WORK/agent.py" <<'PY'
import os, signal, socket, sys, time
work = sys.argv[1]
if os.path.exists(os.path.join(work, "stubborn")):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(os.path.join(work, "agents"), "a") as f:
    f.write(f"{os.getpid()}\n")
socket.socket(fileno=3).accept()
time.sleep(300)
PY
"$BIN" --unit test.agent --socket "$WORK/agent.sock" --stop-timeout 2 -- python3 "$WORK/agent.py" "$WORK" \
    >"$WORK/systemd.out" 2>&1 &
SYSTEMD_PID=$!
wait_for grep -q ready "$WORK/systemd.out" || { fail "the stand-in did not start: $(cat "$WORK/systemd.out")"; exit 1; }

# GetUnit: the units' paths as systemd escapes their names; an unknown unit is not loaded.
path="$(dbus-send --session --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 \
    org.freedesktop.systemd1.Manager.GetUnit string:test.agent.service 2>&1)"
grep -qF 'object path "/org/freedesktop/systemd1/unit/test_2eagent_2eservice"' <<<"$path" \
    && ok "GetUnit names the service's object as systemd does" || fail "GetUnit of the service: $path"
unknown="$(dbus-send --session --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 \
    org.freedesktop.systemd1.Manager.GetUnit string:other.service 2>&1)"
grep -qF "org.freedesktop.systemd1.NoSuchUnit" <<<"$unknown" \
    && ok "GetUnit of an unknown unit fails with NoSuchUnit" || fail "GetUnit of an unknown unit: $unknown"
for unit in test.agent.socket test.agent.service; do
    state_is "$unit" inactive && ok "$unit inactive before the start" || fail "$unit before the start: $(state "$unit")"
done

manager StartUnit test.agent.socket || { fail "StartUnit refused"; exit 1; }
wait_for test -S "$WORK/agent.sock" || { fail "no activation socket"; exit 1; }
state_is test.agent.socket active && ok "the listening socket is active" || fail "the socket: $(state test.agent.socket)"
state_is test.agent.service inactive && ok "the service is inactive until a connection" \
    || fail "the service before a connection: $(state test.agent.service)"

connect
wait_for agents_started 1 || { fail "no agent at the first connection"; exit 1; }
first="$(agent 1)"
state_is test.agent.service active && ok "the service is active while its agent runs" \
    || fail "the service with its agent running: $(state test.agent.service)"
manager StopUnit test.agent.service || fail "StopUnit refused"
wait_for gone "$first" && ok "a stop of the service ends the agent" || fail "the agent outlived the stop"
wait_for state_is test.agent.service inactive && ok "the service is inactive once its agent ended" \
    || fail "the service after its agent ended: $(state test.agent.service)"

# At once a new connection: a new agent, which the first stop's kill timer must leave alone.
connect
wait_for agents_started 2 || { fail "no agent at the connection after the stop"; exit 1; }
second="$(agent 2)"
sleep 3
alive "$second" && ok "an agent started right after a stop outlives that stop's kill timer" \
    || fail "the agent started after a stop was killed: $(tail -n 3 "$WORK/systemd.out")"

# An agent that ignores SIGTERM is still killed when the timeout is up.
touch "$WORK/stubborn"
manager StopUnit test.agent.service || fail "StopUnit refused"
wait_for gone "$second" || fail "the second agent outlived its stop"
connect
wait_for agents_started 3 || { fail "no agent at the third connection"; exit 1; }
third="$(agent 3)"
manager StopUnit test.agent.service || fail "StopUnit refused"
sleep 1
alive "$third" || fail "an agent that ignores SIGTERM ended before the timeout"
state_is test.agent.service deactivating && ok "the service is deactivating while the stop waits for its agent" \
    || fail "the service while its stop waits: $(state test.agent.service)"
wait_for gone "$third" && ok "an agent that ignores SIGTERM is killed after the timeout" \
    || fail "an agent that ignores SIGTERM outlived the timeout"

[ "$FAILED" = 0 ] && echo "PASS test_systemd_test"
exit "$FAILED"
