#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The desktop session ends while the user is signed in and connected, once for each way a session
# ends: a hang-up (SIGHUP); SIGTERM with SIGHUP 1 ms later (logind stopping the session's scope);
# the session manager ending the session, asked by its Shutdown button (with a checkpoint of save
# type Both: the program is asked to commit its data) and by SIGTERM (save type Local: it is
# asked to save its state, then to die); SIGTERM alone. Each time the program must end with
# status 0 and no signal, having sent the sign-out request once, left no item in the keyring and
# no tunnel route. A checkpoint of the session manager (its Checkpoint button, save type Both) is
# no end: the program must go on signed in and connected, then SIGTERM ends it as above. Nor is a
# hang-up when the program was started with SIGHUP ignored (nohup). Nor is a second start of the
# program while it runs, whose SIGTERM ends only that second one. The session manager is xsm
# (x11-session-utils) under the desktop's Xvfb.
# Screenshots and each run's tray.log in BUILD/test-artifacts/kelvo_client_session_end_test/.
source "$(dirname "$0")/app_e2e_common.sh"
command -v xsm >/dev/null || e2e_skip "needs xsm (scripts/setup.sh installs it)"

SIGN_OUT_LINE="POST /api/v1/kelvo/logout -> 200"
XSM_PID=""

sign_outs() { grep -cF -- "$SIGN_OUT_LINE" "$VELMORA_ACCOUNT_LOG"; }

# xsm_start NAME: starts xsm as the desktop user with no saved session and one start-up command,
# which records the session manager's address; sets XSM_ADDRESS. Its log in DESKTOP/NAME.out.
xsm_start() {
    local home="$APP_E2E_HOME"
    mkdir -p /tmp/.ICE-unix && chmod 1777 /tmp/.ICE-unix
    rm -f "$home"/.XSM-* "$home/session-manager"
    printf '#!/bin/sh\necho "$SESSION_MANAGER" >"$HOME/session-manager"\n' >"$home/record-session-manager"
    chmod 0755 "$home/record-session-manager"
    echo "$home/record-session-manager" >"$home/.xsmstartup"
    chown "$APP_E2E_UID:$APP_E2E_GID" "$home/record-session-manager" "$home/.xsmstartup"
    _app_e2e_spawn "$VELMORA_DESKTOP_DIR/$1.out" "${APP_E2E_AS_USER[@]}" stdbuf -oL xsm -verbose
    XSM_PID=$APP_E2E_LAST_PID
    app_e2e_wait 20 "xsm is up" test -s "$home/session-manager" || return 1
    XSM_ADDRESS="$(cat "$home/session-manager")"
}

# The window of xsm's buttons. Xvfb runs no window manager: xsm's windows stay where it puts them.
xsm_window() {
    XSM_WINDOW="$(xdotool search --name '^xsm: ' | head -n 1)"
    [ -n "$XSM_WINDOW" ] || { e2e_fail "no xsm window"; return 1; }
}

# xsm_dialog TITLE SESSION: in xsm's dialog TITLE, the session name SESSION and the dialog's first
# button (Shutdown, Checkpoint), save type Both and interaction Any, its defaults.
xsm_dialog() {
    local dialog
    app_e2e_wait 10 "xsm's $1 dialog opens" app_e2e_window "$1" || return 1
    dialog="$(app_e2e_window "$1")"
    xdotool mousemove --window "$dialog" 150 14
    xdotool type --delay 30 "$2"
    app_e2e_step "xsm-${1,,}-dialog"
    xdotool mousemove --window "$dialog" 32 110 click 1
}

# xsm's Shutdown button, "With Checkpoint", then its dialog.
xsm_shutdown_button() {
    xsm_window || return 1
    xdotool mousemove --window "$XSM_WINDOW" 120 37 mousedown 1
    sleep 0.5
    xdotool mousemove --window "$XSM_WINDOW" 130 57 mouseup 1
    xsm_dialog Shutdown session-end
}

# xsm's Checkpoint button, then its dialog; returns once xsm has told its clients the checkpoint
# is complete.
xsm_checkpoint_button() {
    xsm_window || return 1
    xdotool mousemove --window "$XSM_WINDOW" 40 37 click 1
    xsm_dialog Checkpoint checkpoint || return 1
    app_e2e_wait 20 "xsm completes the checkpoint" grep -q "sent SAVE COMPLETE" "$VELMORA_DESKTOP_DIR/xsm-checkpoint.out"
}

# still_signed_in ROW BEFORE: after what the row did, which is no end, the program still runs,
# signed in and connected. BEFORE: sign-out requests seen before.
still_signed_in() {
    local row="$1" before="$2" items
    sleep 2
    app_e2e_step "$row-done"
    kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null && echo "ok: the program runs on" \
        || e2e_fail "$row: the program ended"
    items="$(app_e2e_keyring_items)"
    [ "${items:-0}" -gt 0 ] && echo "ok: the keyring holds $items items" \
        || e2e_fail "$row: no item left in the keyring"
    app_e2e_tunnel_up && echo "ok: the tunnel is up" || e2e_fail "$row: the tunnel's routes are gone"
    [ "$(sign_outs)" = "$before" ] && echo "ok: no sign-out request" \
        || e2e_fail "$row: sign-out requests: $(($(sign_outs) - before))"
    app_e2e_log_has "AuthManager: logout:" && e2e_fail "$row: a termination sequence ran" \
        || echo "ok: no termination sequence"
}

# ends_session NAME: ends the session as the row NAME says.
ends_session() {
    case "$1" in
    sighup) kill -HUP "$APP_E2E_PROGRAM_PID" ;;
    sigterm-sighup) kill -TERM "$APP_E2E_PROGRAM_PID"; sleep 0.001; kill -HUP "$APP_E2E_PROGRAM_PID" ;;
    xsm-shutdown) xsm_shutdown_button ;;
    xsm-sigterm) kill -TERM "$XSM_PID" ;;
    xsm-checkpoint)
        local signed_out
        signed_out="$(sign_outs)"
        xsm_checkpoint_button && still_signed_in "$1" "$signed_out"
        # Ended here before, it is checked as any other row.
        kill -TERM "$APP_E2E_PROGRAM_PID" 2>/dev/null || true ;;
    nohup)
        local signed_out
        signed_out="$(sign_outs)"
        kill -HUP "$APP_E2E_PROGRAM_PID"
        still_signed_in "$1" "$signed_out"
        kill -TERM "$APP_E2E_PROGRAM_PID" 2>/dev/null || true ;;
    second-start)
        local signed_out
        signed_out="$(sign_outs)"
        second_start && still_signed_in "$1" "$signed_out"
        kill -TERM "$APP_E2E_PROGRAM_PID" 2>/dev/null || true ;;
    sigterm) kill -TERM "$APP_E2E_PROGRAM_PID" ;;
    esac
}

# The same user starts the program again while it runs: the second one ends at once with status 0
# and says why, once on its output and once in the log; one still running after 10 s is quit by
# SIGTERM as a session's end would. The first program stays APP_E2E_PROGRAM_PID.
second_start() {
    local first="$APP_E2E_PROGRAM_PID" out said logged
    app_e2e_start_program
    out="$VELMORA_DESKTOP_DIR/program-$APP_E2E_STARTS.out"
    for _ in $(seq 50); do kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null || break; sleep 0.2; done
    kill -TERM "$APP_E2E_PROGRAM_PID" 2>/dev/null
    app_e2e_program_ends 40 "SIGTERM to the second program"
    APP_E2E_PROGRAM_PID="$first"
    said="$(grep -c "KelvoClient is already running" "$out")"
    logged="$(app_e2e_log | grep -c "KelvoClient is already running")"
    [ "$said" = 1 ] && [ "$logged" = 1 ] && echo "ok: the second program said it is already running" \
        || e2e_fail "second-start: the line on the second program's output $said times, in the log $logged times"
}

session_end_row() {
    local row="$1" before logouts signed_in
    echo "--- $row"
    # A row before that failed may have left the sign-in behind: the program starts signed in.
    signed_in="$(app_e2e_keyring_items)"
    if [ -z "${APP_E2E_PROGRAM_PID:-}" ]; then
        case "$row" in
        xsm-*) xsm_start "$row" || return 1; app_e2e_start_program "SESSION_MANAGER=$XSM_ADDRESS" ;;
        nohup) app_e2e_start_program nohup ;;
        *) app_e2e_start_program ;;
        esac
    fi
    if [ "${signed_in:-0}" -gt 0 ]; then
        app_e2e_wait 60 "signed in from the keyring" app_e2e_log_has "StatusItemManager: InitUserAuthorizedState:" || return 1
        app_e2e_wait 60 "the tunnel is up" app_e2e_tunnel_up || return 1
    else
        app_e2e_sign_in || return 1
    fi
    if [ -n "$XSM_PID" ]; then
        app_e2e_wait 10 "the program is a client of xsm" grep -q "received REGISTER CLIENT" "$VELMORA_DESKTOP_DIR/$row.out"
    fi
    before="$(sign_outs)"
    ends_session "$row" || return 1
    app_e2e_program_ends 40 "$row"
    app_e2e_step "$row-ended"
    [ "$(app_e2e_keyring_items)" = 0 ] && echo "ok: no item in the keyring" \
        || e2e_fail "$row: items left in the keyring: $(app_e2e_keyring_items)"
    app_e2e_wait 20 "$row: no tunnel route left" app_e2e_no_agent_routes
    [ "$(sign_outs)" = $((before + 1)) ] && echo "ok: the account service saw one sign-out request" \
        || e2e_fail "$row: sign-out requests: $(($(sign_outs) - before))"
    logouts="$(app_e2e_log | grep -c "AuthManager: logout:")"
    [ "$logouts" = 1 ] && echo "ok: one termination sequence" || e2e_fail "$row: termination sequences: $logouts"
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-$row.log"
    : >"$(app_e2e_log_file)"
    if [ -n "$XSM_PID" ]; then
        # A session manager that ended the session ends once its clients have.
        [ "$row" = xsm-checkpoint ] || for _ in $(seq 50); do kill -0 "$XSM_PID" 2>/dev/null || break; sleep 0.2; done
        kill "$XSM_PID" 2>/dev/null
        wait "$XSM_PID" 2>/dev/null
        XSM_PID=""
    fi
}

session_end_table() {
    local row
    for row in sighup sigterm-sighup xsm-shutdown xsm-sigterm xsm-checkpoint nohup second-start sigterm; do
        session_end_row "$row"
        # A row whose program is still running leaves it to the end's SIGTERM.
        [ -z "${APP_E2E_PROGRAM_PID:-}" ] || return 1
    done
}

app_e2e_main session_end_table
