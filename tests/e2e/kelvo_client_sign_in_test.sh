#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# A user's path through the tray application, end to end: KelvoClient, run as a desktop user in
# the group velmora in the client namespace under Xvfb, activates the agent through the stand-in for systemd; the login window takes the
# organisation; the account service's page in the web view takes the credentials (typed with
# xdotool); the configuration is downloaded and the tunnel started; a page from the server comes
# through the tunnel byte for byte; the icon and menu show connected and a notification was
# posted; killed (as in a crash) and started again, the program finds the running agent's tunnel
# and shows connected without asking the agent to start it again; signing out from the menu stops
# the tunnel, removes its routes and leaves no item in the keyring. A screenshot of each step goes
# to BUILD/test-artifacts/kelvo_client_sign_in_test/.
source "$(dirname "$0")/app_e2e_common.sh"

# Killed and started again while the tunnel is up: once its activation request is answered (the
# running agent kept) and its menu opened, the program shows connected (icon and "Disconnect")
# and the agent got no second start request.
restart_while_connected() {
    local starts
    starts="$(app_e2e_agent_starts)"
    [ "$starts" = 1 ] && echo "ok: the agent was asked once to start the tunnel" || e2e_fail "start requests before the restart: $starts"
    app_e2e_restart_program
    app_e2e_wait 40 "the restarted program's activation request is answered" \
        app_e2e_log_has "VPNConfigurationService: enableConfiguration:" || return 1
    sleep 1
    app_e2e_click_tray 3
    app_e2e_wait 20 "the restarted program shows connected" app_e2e_log_has "updateStatusMenu: .connected, .connected"
    app_e2e_step "menu-restarted"
    xdotool key Escape
    app_e2e_tunnel_up && echo "ok: the tunnel stayed up" || e2e_fail "the tunnel went down at the restart"
    sleep 3
    starts="$(app_e2e_agent_starts)"
    [ "$starts" = 1 ] && echo "ok: the restarted program did not start the tunnel again" \
        || e2e_fail "start requests after the restart: $starts"
}

sign_in_and_out() {
    app_e2e_sign_in || return 1
    app_e2e_wait 20 "a notification was posted (dunst)" app_e2e_notified "Connected to Service Gateway"
    local items
    items="$(app_e2e_keyring_items)"
    if [ "${items:-0}" -gt 0 ]; then echo "ok: signed in, the keyring holds $items items"; else e2e_fail "no keyring items while signed in"; fi
    app_e2e_click_tray 3
    app_e2e_step "menu-connected"
    xdotool key Escape
    restart_while_connected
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
