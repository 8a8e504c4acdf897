#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The program is ended while a sign-in is under way: the account service holds an answer the
# sign-in waits for (the code exchange's; after it, the forced token refresh's or the
# configuration document), the program is ended by SIGHUP, SIGTERM or the menu's Quit, and the
# answer is then let go. Each row: the
# program ends with status 0 and no signal, one termination sequence ran, the account service got
# one sign-out request and it revoked the sign-in's grant (the tokens of a held code exchange
# included), and 15 s after the answer went out the keyring holds no item, no tunnel route is
# left and the agent was never asked to start the tunnel.
# The redirect rows end the program by SIGHUP as soon as the account service logs that it sends
# the redirect carrying the authorisation code (before the program has read it; a few runs, since
# one may miss the moment): afterwards the account service holds no live grant (no token was
# answered, or a sign-out revoked it) and the keyring no item.
# Screenshots and each row's tray.log in BUILD/test-artifacts/kelvo_client_quit_during_sign_in_test/.
source "$(dirname "$0")/app_e2e_common.sh"

REDIRECT_LINE="account service: sending the redirect with the authorisation code"

count_in_account_log() { grep -cF -- "$1" "$VELMORA_ACCOUNT_LOG"; }
account_log_lines() { wc -l <"$VELMORA_ACCOUNT_LOG"; }
# account_log_has_since FROM TEXT: a line after the first FROM lines holds TEXT.
account_log_has_since() {
    awk -v from="$1" -v text="$2" 'NR > from && index($0, text) { found = 1; exit } END { exit !found }' "$VELMORA_ACCOUNT_LOG"
}
live_grants() { app_e2e_account_post /test-control/grants | grep -o '"live":[0-9]*' | cut -d: -f2; }

# No fault of an earlier row stays armed and no answer stays held.
clear_faults() {
    app_e2e_account_post /test-control/faults '{"clear": true}' >/dev/null &&
        app_e2e_account_post /test-control/release >/dev/null
}

# The tray menu's last item, "Quit Kelvo Client".
menu_quit() {
    app_e2e_click_tray 3
    xdotool key Up
    app_e2e_step "menu-quit"
    xdotool key Return
}

ends_program() {
    case "$1" in
    sighup) kill -HUP "$APP_E2E_PROGRAM_PID" ;;
    sigterm) kill -TERM "$APP_E2E_PROGRAM_PID" ;;
    menu-quit) menu_quit ;;
    esac
}

# quit_row HELD END: HELD is token, refresh or config, END sighup, sigterm or menu-quit.
quit_row() {
    local held="$1" end="$2" row="$1-$2" what revoked sign_outs starts logouts from
    echo "--- $row"
    case "$held" in
    token) what="the code exchange's answer" ;;
    refresh) what="a token refresh's answer" ;;
    config) what="the configuration document" ;;
    esac
    [ "$(app_e2e_keyring_items)" = 0 ] || { e2e_fail "$row: the keyring is not empty before the row"; return 1; }
    clear_faults || { e2e_fail "$row: the faults were not cleared"; return 1; }
    [ -n "${APP_E2E_PROGRAM_PID:-}" ] || app_e2e_start_program
    from="$(account_log_lines)"
    revoked="$(count_in_account_log "sign-out revoked a grant")"
    sign_outs="$(count_in_account_log "POST /api/v1/kelvo/logout -> ")"
    starts="$(app_e2e_agent_starts)"
    app_e2e_account_post /test-control/faults "{\"set\": [\"hold-$held:1\"]}" >/dev/null || { e2e_fail "$row: no fault"; return 1; }
    app_e2e_submit_sign_in || return 1
    app_e2e_wait 60 "$row: the account service holds $what" \
        account_log_has_since "$from" "account service: holding $what" || return 1
    app_e2e_step "$row-held"
    ends_program "$end"
    app_e2e_wait 20 "$row: the termination sequence began" app_e2e_log_has "AuthManager: logout:"
    app_e2e_account_post /test-control/release >/dev/null
    app_e2e_program_ends 40 "$row"
    app_e2e_step "$row-ended"
    # Still running: the end's SIGTERM takes it, and the rows stop here.
    [ -z "${APP_E2E_PROGRAM_PID:-}" ] || return 1
    sleep 15
    [ "$(app_e2e_keyring_items)" = 0 ] && echo "ok: no item in the keyring" \
        || e2e_fail "$row: items left in the keyring: $(app_e2e_keyring_items)"
    app_e2e_no_agent_routes && echo "ok: no tunnel route" || e2e_fail "$row: tunnel routes left"
    [ "$(app_e2e_agent_starts)" = "$starts" ] && echo "ok: the agent was not asked to start the tunnel" \
        || e2e_fail "$row: tunnel start requests: $(($(app_e2e_agent_starts) - starts))"
    [ "$(count_in_account_log "POST /api/v1/kelvo/logout -> ")" = $((sign_outs + 1)) ] \
        && echo "ok: one sign-out request" \
        || e2e_fail "$row: sign-out requests: $(($(count_in_account_log "POST /api/v1/kelvo/logout -> ") - sign_outs))"
    [ "$(count_in_account_log "sign-out revoked a grant")" = $((revoked + 1)) ] \
        && echo "ok: the sign-out revoked the sign-in's grant" || e2e_fail "$row: no grant revoked"
    logouts="$(app_e2e_log | grep -c "AuthManager: logout:")"
    [ "$logouts" = 1 ] && echo "ok: one termination sequence" || e2e_fail "$row: termination sequences: $logouts"
    app_e2e_notified "Login Success" && e2e_fail "$row: the sign-in was announced as a success"
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-$row.log"
    : >"$(app_e2e_log_file)"
    # A row that left the sign-in behind would fail the next one's start.
    [ "$(app_e2e_keyring_items)" = 0 ]
}

# redirect_row N: SIGHUP when the account service sends the code's redirect (run N).
redirect_row() {
    local row="redirect-sighup-$1" from grants line fd tail_pid logouts
    echo "--- $row"
    [ "$(app_e2e_keyring_items)" = 0 ] || { e2e_fail "$row: the keyring is not empty before the row"; return 1; }
    clear_faults || { e2e_fail "$row: the faults were not cleared"; return 1; }
    [ -n "${APP_E2E_PROGRAM_PID:-}" ] || app_e2e_start_program
    grants="$(live_grants)"
    [ -n "$grants" ] || { e2e_fail "$row: the account service does not count its grants"; return 1; }
    from="$(account_log_lines)"
    # The trigger: the account service's line, followed as it is written.
    exec {fd}< <(exec tail -n +$((from + 1)) -f "$VELMORA_ACCOUNT_LOG")
    tail_pid=$!
    app_e2e_submit_sign_in || { kill "$tail_pid" 2>/dev/null; exec {fd}<&-; return 1; }
    while IFS= read -r -t 60 -u "$fd" line; do
        if [[ "$line" == *"$REDIRECT_LINE"* ]]; then
            kill -HUP "$APP_E2E_PROGRAM_PID"
            break
        fi
    done
    kill "$tail_pid" 2>/dev/null
    exec {fd}<&-
    account_log_has_since "$from" "$REDIRECT_LINE" || { e2e_fail "$row: no redirect with a code was sent"; return 1; }
    echo "ok: SIGHUP as the redirect went out"
    app_e2e_program_ends 40 "$row"
    app_e2e_step "$row-ended"
    [ -z "${APP_E2E_PROGRAM_PID:-}" ] || return 1
    # Time for a code exchange that went out late to be answered.
    sleep 5
    if account_log_has_since "$from" "POST /oauth/token -> "; then
        echo "  the code reached the token endpoint"
    else
        echo "  the code never reached the token endpoint"
    fi
    [ "$(live_grants)" = "$grants" ] && echo "ok: no live grant at the account service" \
        || e2e_fail "$row: live grants at the account service: $(($(live_grants) - grants)) more"
    [ "$(app_e2e_keyring_items)" = 0 ] && echo "ok: no item in the keyring" \
        || e2e_fail "$row: items left in the keyring: $(app_e2e_keyring_items)"
    logouts="$(app_e2e_log | grep -c "AuthManager: logout:")"
    [ "$logouts" = 1 ] && echo "ok: one termination sequence" || e2e_fail "$row: termination sequences: $logouts"
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-$row.log"
    : >"$(app_e2e_log_file)"
    # A grant left live would stay so for the next runs.
    app_e2e_account_post /test-control/revoke >/dev/null
    [ "$(app_e2e_keyring_items)" = 0 ]
}

quit_during_sign_in_table() {
    local held end run
    for held in token refresh config; do
        for end in sighup sigterm menu-quit; do
            quit_row "$held" "$end" || return 1
        done
    done
    for run in 1 2 3 4; do
        redirect_row "$run" || return 1
    done
}

app_e2e_main quit_during_sign_in_table
