#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The program starts with a sign-in in the keyring but not every document beside it, as a crash
# or power loss between a sign-in's saves leaves it: signed in and disconnected, it is killed,
# items are deleted, and it is started again. Each row must reach a usable state well within the
# authorisation poll's 300 s: connected after the menu's Connect, with the keyring whole again, or
# the login window with the keyring empty (then a sign-in connects).
#
#   row                 deleted                          account service at start       expected
#   no-config           ConfigData                       answers                        Connect connects
#   no-documents        ConfigData, DiscoveryResponse    answers                        Connect connects
#   no-answer-at-start  ConfigData, DiscoveryResponse    closes the discovery's         still signed in; Connect, once
#                                                        connection, until cleared      it answers, connects
#   no-discovery-answer ConfigData, DiscoveryResponse    refuses discovery (redirect)   login window
#   disagreeing         ConfigData, DiscoveryResponse    a document whose sign-out and  login window
#                                                        download name another host
#
# No row sends anything to another host, and every fault is cleared after its row.
# Screenshots and each row's tray.log in BUILD/test-artifacts/kelvo_client_partial_store_test/.
source "$(dirname "$0")/app_e2e_common.sh"

keyring_whole() { [ "$(app_e2e_keyring_items)" = 3 ]; }

partial_store_row() {
    local row="$1" expect="$2" fault="$3" account_lines
    shift 3
    echo "--- $row"
    account_lines="$(wc -l <"$VELMORA_ACCOUNT_LOG")"
    app_e2e_menu_item 1 "$row-disconnect"
    app_e2e_wait 30 "$row: disconnected (no tunnel route)" app_e2e_no_agent_routes || return 1
    if [ -n "$fault" ]; then
        app_e2e_account_post /test-control/faults "{\"set\": [\"$fault\"]}" >/dev/null || { e2e_fail "$row: no fault"; return 1; }
    fi
    app_e2e_restart_program app_e2e_keyring_delete "$@"
    echo "ok: started with $(app_e2e_keyring_items) item(s) in the keyring"
    if [ "$expect" = login ]; then
        app_e2e_wait 60 "$row: the login window opens" app_e2e_window "Velmora Skyvane Exchange" || return 1
        app_e2e_step "$row-login-window"
        app_e2e_wait 20 "$row: the keyring is empty" app_e2e_keyring_empty
        app_e2e_log_has "the stored sign-in is deleted" && echo "ok: the log says the sign-in was deleted" \
            || e2e_fail "$row: no line saying the sign-in was deleted"
        app_e2e_sign_in
    else
        app_e2e_wait 60 "$row: signed in from the keyring" app_e2e_log_has "StatusItemManager: InitUserAuthorizedState:" || return 1
        if [ -n "$fault" ]; then
            # The sign-in announced stays: the keyring still holds it.
            [ "$(app_e2e_keyring_items)" = 1 ] && echo "ok: $row: the keyring keeps the sign-in" \
                || { e2e_fail "$row: the keyring holds $(app_e2e_keyring_items) item(s), not the sign-in"; return 1; }
            app_e2e_account_post /test-control/faults '{"clear": true}' >/dev/null
        fi
        app_e2e_menu_item 1 "$row-connect"
        app_e2e_wait 60 "$row: the tunnel is up (routes on skyvane0)" app_e2e_tunnel_up || return 1
        app_e2e_wait 30 "$row: the server's page through the tunnel matches" app_e2e_page_matches
        app_e2e_wait 20 "$row: the keyring holds the sign-in and both documents" keyring_whole
        app_e2e_step "$row-connected"
    fi
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-$row.log"
    app_e2e_account_post /test-control/faults '{"clear": true}' >/dev/null
    if tail -n +"$((account_lines + 1))" "$VELMORA_ACCOUNT_LOG" | grep "sent to another host"; then
        e2e_fail "$row: a request went to another host"
    else
        echo "ok: $row: no request went to another host"
    fi
}

partial_store_table() {
    app_e2e_sign_in || return 1
    partial_store_row no-config connect "" ConfigData || return 1
    partial_store_row no-documents connect "" ConfigData DiscoveryResponse || return 1
    partial_store_row no-answer-at-start connect discovery-no-answer ConfigData DiscoveryResponse || return 1
    partial_store_row no-discovery-answer login redirect:1 ConfigData DiscoveryResponse || return 1
    partial_store_row disagreeing login discovery-elsewhere:1 ConfigData DiscoveryResponse
}

app_e2e_main partial_store_table
