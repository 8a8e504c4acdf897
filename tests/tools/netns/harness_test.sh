#!/usr/bin/env bash
: <<'LABELS'
// labels: root
LABELS
# Run ownership in the namespace harness: a live run is never swept; a run whose shell was killed
# is swept by the next run, which ends only the programs that run recorded (and only while their
# pid still names them) and leaves every other process alone.
set -uo pipefail
SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}"
source "$SRC/tools/netns/harness.sh"

why="$(harness_why_not)"
if [ -n "$why" ]; then echo "SKIP harness_test: $why"; exit 0; fi

WORK="$(mktemp -d)"
export HARNESS_LOCK_DIR="$WORK/locks"
FAILED=0
RUN_A=""
DECOY=""
fail() { echo "FAIL harness_test: $*" >&2; FAILED=1; }
ok() { echo "ok: $*"; }
alive() { kill -0 "$1" 2>/dev/null; }
has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }
wait_for() { for _ in $(seq 1 100); do "$@" && return 0; sleep 0.1; done; return 1; }

cleanup() {
    [ -n "$DECOY" ] && kill "$DECOY" 2>/dev/null
    [ -n "$RUN_A" ] && kill -9 "$RUN_A" 2>/dev/null
    # Run A's namespaces, should the sweep have failed.
    if [ -s "$WORK/a.info" ]; then
        read -r id _ <"$WORK/a.info"
        HARNESS_LOCK_DIR="$WORK/locks" harness_sweep 2>/dev/null
        for ns in vc-$id vr-$id vg-$id vs-$id; do ip netns del "$ns" 2>/dev/null; done
    fi
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# Run A: up, one recorded program, then it idles until killed.
bash -c 'source "$1/tools/netns/harness.sh"
         harness_up || exit 1
         harness_spawn "$HARNESS_NS_SERVER" "$2/a.log" sleep 300
         echo "$HARNESS_ID $HARNESS_LAST_PID" >"$2/a.tmp" && mv "$2/a.tmp" "$2/a.info"
         sleep 300' _ "$SRC" "$WORK" 2>"$WORK/a.err" &
RUN_A=$!
wait_for test -s "$WORK/a.info" || { fail "run A did not come up: $(cat "$WORK/a.err")"; exit 1; }
read -r ID_A RECORDED <"$WORK/a.info"

# A process in run A's namespace that run A did not start.
ip netns exec "vs-$ID_A" sleep 300 &
DECOY=$!
# A dead run whose record names the decoy's pid with another start time (the pid was reused).
echo "$DECOY 1" >"$HARNESS_LOCK_DIR/00000000001.pids"
: >"$HARNESS_LOCK_DIR/00000000001.lock"

# Run B while A lives: A is not touched.
bash -c 'source "$1/tools/netns/harness.sh"; harness_up && harness_down' _ "$SRC" 2>"$WORK/b.err"
if has_ns "vc-$ID_A" && alive "$RECORDED"; then ok "a live run is not swept"; else fail "run B swept live run A"; fi
alive "$DECOY" && ok "a pid recorded with another start time is not ended" || fail "the reused pid was ended"
[ ! -e "$HARNESS_LOCK_DIR/00000000001.lock" ] && ok "the dead run's lock was cleared" || fail "dead lock left"

# A's shell dies without its trap: its lock is free now, its program still runs.
kill -9 "$RUN_A"
wait "$RUN_A" 2>/dev/null
RUN_A=""
alive "$RECORDED" || fail "run A's program ended with its shell"

bash -c 'source "$1/tools/netns/harness.sh"; harness_up && harness_down' _ "$SRC" 2>"$WORK/c.err"
wait_for bash -c '! kill -0 "$0" 2>/dev/null' "$RECORDED" && ok "the dead run's recorded program was ended" \
    || fail "run A's recorded program still runs"
has_ns "vc-$ID_A" && fail "run A's namespaces were not swept" || ok "the dead run's namespaces were swept"
alive "$DECOY" && ok "a process the dead run did not record is left alone" || fail "an unrecorded process was ended"
ls "$HARNESS_LOCK_DIR"/*.lock >/dev/null 2>&1 && fail "locks left: $(ls "$HARNESS_LOCK_DIR")" || ok "no locks left"

[ "$FAILED" = 0 ] && echo "PASS harness_test"
exit "$FAILED"
