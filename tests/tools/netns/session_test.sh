#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The session helper on a slow or failing start: test servers that take longer than an idle
# machine gives them still make a session; servers that never start fail an end-to-end test with
# every log of the run in its artifacts and nothing else going wrong on the way out. A python3
# ahead in PATH stands in for the servers (the real one runs everything else).
set -uo pipefail
SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}"
BUILD="${VELMORA_BINARY_DIR:-$SRC/build}"
source "$SRC/tools/netns/harness.sh"
source "$SRC/tools/netns/session.sh"

why="$(harness_why_not)"
if [ -n "$why" ]; then echo "SKIP session_test: $why"; exit 0; fi
for b in "$BUILD/com.velmora.skyvane.agent.extension" "$BUILD/tools/test_gateway/test_gateway"; do
    [ -x "$b" ] || { echo "SKIP session_test: not built: $b"; exit 0; }
done

WORK="$(mktemp -d /var/tmp/velmora-session-test.XXXXXX)"
FAILED=0
fail() { echo "FAIL session_test: $*" >&2; FAILED=1; }
ok() { echo "ok: $*"; }
trap 'session_down; rm -rf "$WORK"' EXIT

# stand_in MODE: python3 in $WORK/MODE/ for the test servers: "slow" starts them 12 s late,
# "broken" fails at once as a server that cannot bind does.
stand_in() {
    mkdir -p "$WORK/$1"
    cat >"$WORK/$1/python3" <<SH
#!/bin/sh
case "\$1" in
*/test_servers.py)
    if [ "$1" = broken ]; then echo "test servers: cannot bind 10.231.3.2:80" >&2; exit 1; fi
    sleep 12 ;;
esac
exec $(command -v python3) "\$@"
SH
    chmod +x "$WORK/$1/python3"
    echo "$WORK/$1"
}

# Servers slower than the old fixed 10 s: the session still comes up.
slow="$(stand_in slow)"
if PATH="$slow:$PATH" session_prepare "$BUILD" 2>"$WORK/slow.err"; then
    ok "test servers that start after 12 s make a session"
else
    fail "a slow start failed the session: $(cat "$WORK/slow.err")"
fi
session_down 2>/dev/null
SESSION_DIR=""

# Servers that never start: an end-to-end test fails with its logs kept.
broken="$(stand_in broken)"
artifacts="$WORK/artifacts"
PATH="$broken:$PATH" E2E_ARTIFACTS="$artifacts" VELMORA_SOURCE_DIR="$SRC" VELMORA_BINARY_DIR="$BUILD" \
    bash "$SRC/tests/e2e/traffic_test.sh" >"$WORK/e2e.out" 2>"$WORK/e2e.err"
rc=$?
[ $rc -ne 0 ] && ok "the test failed ($rc)" || fail "the test passed without test servers"
grep -q "test servers did not start" "$WORK/e2e.err" && ok "it says the test servers did not start" \
    || fail "no word of the test servers: $(tail -n 5 "$WORK/e2e.err")"
if grep -q "unbound variable" "$WORK/e2e.err"; then
    fail "the failure path stopped on an unbound variable: $(grep "unbound variable" "$WORK/e2e.err")"
else
    ok "no unbound variable on the failure path"
fi
grep -qs "cannot bind" "$artifacts/servers.log" && ok "servers.log kept in the artifacts" \
    || fail "servers.log not kept (artifacts: $(ls "$artifacts" 2>&1))"
grep -qs "listening" "$artifacts/gateway.log" && ok "gateway.log kept in the artifacts" \
    || fail "gateway.log not kept"

[ "$FAILED" = 0 ] && echo "PASS session_test"
exit "$FAILED"
