#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The account service revokes the grant while the user is signed in and connected: at its next
# token refresh (30 s after a wake, which the stand-in for logind sends) the program shows the
# session-expired alert, stops the tunnel (its routes go) and opens the login window again.
# Screenshots in BUILD/test-artifacts/kelvo_client_revoke_test/.
source "$(dirname "$0")/app_e2e_common.sh"

revoke_during_session() {
    app_e2e_sign_in || return 1
    app_e2e_account_post /test-control/revoke >/dev/null || { e2e_fail "the account service did not revoke"; return 1; }
    echo "ok: the account service revoked every grant"
    dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.login1.Manager.Suspend boolean:false >/dev/null || { e2e_fail "no suspend"; return 1; }
    app_e2e_wait 10 "the program saw the wake" app_e2e_log_has "StatusItemManager: didWakeNotification:"
    app_e2e_wait 60 "the session-expired alert shows" app_e2e_window "Session Expired" || return 1
    app_e2e_step "session-expired"
    app_e2e_wait 30 "the tunnel is stopped and its routes removed" app_e2e_no_agent_routes
    xdotool windowactivate --sync "$(app_e2e_window "Session Expired")" 2>/dev/null
    xdotool key Return
    app_e2e_wait 20 "the login window opens again" app_e2e_window "Velmora Skyvane Exchange"
    app_e2e_step "login-again"
}

app_e2e_main revoke_during_session
