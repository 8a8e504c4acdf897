#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# A user's path through the tray application, end to end: KelvoClient, run as a desktop user in
# the group velmora in the client namespace under Xvfb, activates the agent through the stand-in for systemd; the login window takes the
# organisation; the account service's page in the web view takes the credentials (typed with
# xdotool); the configuration is downloaded and the tunnel started; a page from the server comes
# through the tunnel byte for byte; the icon and menu show connected and a notification was
# posted; signing out from the menu stops the tunnel, removes its routes and leaves no item in
# the keyring. A screenshot of each step goes to BUILD/test-artifacts/kelvo_client_sign_in_test/.
source "$(dirname "$0")/app_e2e_common.sh"

sign_in_and_out() {
    app_e2e_sign_in || return 1
    app_e2e_wait 20 "a notification was posted (dunst)" app_e2e_notified "Connected to Service Gateway"
    local items
    items="$(app_e2e_keyring_items)"
    if [ "${items:-0}" -gt 0 ]; then echo "ok: signed in, the keyring holds $items items"; else e2e_fail "no keyring items while signed in"; fi
    app_e2e_click_tray 3
    app_e2e_step "menu-connected"
    xdotool key Escape
    # Sign out: the menu's second item (Logout), then the confirmation.
    app_e2e_menu_item 2 "menu-logout"
    app_e2e_wait 10 "the logout confirmation opens" app_e2e_window "Logout"
    app_e2e_step "logout-confirmation"
    xdotool key Return
    app_e2e_wait 30 "sign-out stops the tunnel and removes its routes" app_e2e_no_agent_routes
    app_e2e_wait 20 "sign-out leaves no item in the keyring" app_e2e_keyring_empty
    app_e2e_step "signed-out"
}

app_e2e_main sign_in_and_out
