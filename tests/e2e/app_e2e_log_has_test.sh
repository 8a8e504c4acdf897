#!/usr/bin/env bash
# The check of the tray application's log (app_e2e_log_has) on a log far past a pipe's 64 KiB: a
# text near the start, near the end and nowhere. Under pipefail a check whose grep stops at an
# early match must not fail on a writer's SIGPIPE.
source "$(dirname "$0")/app_e2e_common.sh"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
FAILED=0

# filler FILE: a MiB of log lines.
filler() { yes "2026-12-13 06:40:00.000 UTC [debug] filler line of a busy log" | head -c 1048576 >>"$1" || true; }

VELMORA_ROOT="$WORK/root"
APP_E2E_HOME=/home/kelvo-e2e-user
tray="$VELMORA_ROOT$APP_E2E_HOME/.local/share/com.velmora.kelvoclient/tray.log"
mkdir -p "$(dirname "$tray")"
echo "updateStatusMenu: Connected, travoStatus:connected" >"$tray"
filler "$tray"
echo "updateStatusMenu: Disconnected, travoStatus:disconnected" >>"$tray"

# check WANT CMD TEXT: CMD TEXT five times, each answer WANT (0 found, 1 not).
check() {
    local want="$1" cmd="$2" text="$3" got
    for _ in 1 2 3 4 5; do
        "$cmd" "$text"
        got=$?
        [ "$got" -ne 0 ] && got=1
        if [ "$got" != "$want" ]; then
            echo "FAIL: $cmd \"$text\" answered $got, wanted $want" >&2
            FAILED=1
            return
        fi
    done
    echo "ok: $cmd \"$text\""
}

check 0 app_e2e_log_has "updateStatusMenu: Connected, travoStatus:connected"
check 0 app_e2e_log_has "travoStatus:disconnected"
check 1 app_e2e_log_has "travoStatus:connecting"

[ "$FAILED" = 0 ] && echo "PASS app_e2e_log_has_test"
exit "$FAILED"
