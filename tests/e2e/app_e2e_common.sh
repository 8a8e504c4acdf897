# Shared by the tray application's end-to-end tests: the namespaces, test servers and test gateway
# of the harness; the desktop environment (tests/support/desktop_env.sh) joined to the client
# namespace with the account service, Xvfb, trayer, dunst and gnome-keyring on its own session
# bus; a stand-in for systemd (tools/test_systemd) that socket-activates the agent; KelvoClient.
#
#   source app_e2e_common.sh; define CASE functions; app_e2e_main CASE
#
# The script runs twice: outside (harness, then desktop_env.sh running this script again) and
# inside (the desktop, the program, CASE). Screenshots and logs go to
# BUILD/test-artifacts/NAME/ (APP_E2E_ARTIFACTS overrides it).
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"

APP_E2E_AGENT_ID=com.velmora.skyvane.agent.extension
APP_E2E_ORG=velmora
APP_E2E_ARTIFACTS="${APP_E2E_ARTIFACTS:-$E2E_BUILD/test-artifacts/$E2E_NAME}"
APP_E2E_PROGRAM="$E2E_BUILD/platform/linux/KelvoClient/KelvoClient"
APP_E2E_SYSTEMD="$E2E_BUILD/tools/test_systemd/test_systemd"

app_e2e_main() {
    if [ "${_APP_E2E_INSIDE:-}" = 1 ]; then
        _app_e2e_inside "$@"
    else
        _app_e2e_outside "$@"
    fi
}

# ---------------------------------------------------------------- outside: harness and environment

_app_e2e_outside() {
    local why t
    why="$(harness_why_not)"
    [ -z "$why" ] || e2e_skip "$why"
    for t in "$E2E_BUILD/com.velmora.skyvane.agent.extension" "$E2E_BUILD/tools/test_gateway/test_gateway" \
             "$APP_E2E_PROGRAM" "$APP_E2E_SYSTEMD"; do
        [ -x "$t" ] || e2e_skip "not built: $t"
    done
    for t in curl openssl nsenter Xvfb trayer dunst dbus-monitor xdotool import gnome-keyring-daemon node; do
        command -v "$t" >/dev/null || e2e_skip "needs $t (scripts/setup.sh installs it)"
    done
    trap _app_e2e_outside_finish EXIT
    trap 'exit 1' INT TERM
    mkdir -p "$APP_E2E_ARTIFACTS" && rm -rf "${APP_E2E_ARTIFACTS:?}"/*
    session_prepare "$E2E_BUILD" --verbose || { e2e_fail "session did not start"; exit 1; }
    # Shared with the inside, where /tmp is another folder.
    APP_E2E_DIR="$(mktemp -d /var/tmp/velmora-app-e2e.XXXXXX)"
    chmod 0755 "$APP_E2E_DIR"
    cp "$SESSION_DIR/gateway_pub.pem" "$SESSION_DIR/token.b64" "$SESSION_DIR/www/index.html" "$APP_E2E_DIR/"
    # The agent's and the program's root: the shared configuration names the account service and
    # has both log at debug level.
    mkdir -p "$APP_E2E_DIR/root/etc/velmora" "$APP_E2E_DIR/root/run/velmora"
    cat >"$APP_E2E_DIR/root/etc/velmora/com.velmora.config.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AuthorizationHost</key>
	<string>https://accounts.velmora.test:8443</string>
	<key>LogLevel</key>
	<string>Debug</string>
</dict>
</plist>
PLIST
    chmod 0644 "$APP_E2E_DIR/root/etc/velmora/com.velmora.config.plist"
    # The application's bundle: the agent's information file it ships.
    mkdir -p "$APP_E2E_DIR/bundle/Library/SystemExtensions/$APP_E2E_AGENT_ID"
    cp "$E2E_SRC/packaging/Info.plist" "$APP_E2E_DIR/bundle/Library/SystemExtensions/$APP_E2E_AGENT_ID/"
    # The inside asks for the gateway's silence by creating this file.
    ( while [ -d "$APP_E2E_DIR" ]; do
          if [ -e "$APP_E2E_DIR/silence-gateway" ]; then
              kill -USR1 "$SESSION_GW_PID" 2>/dev/null
              rm -f "$APP_E2E_DIR/silence-gateway"
          fi
          sleep 0.2
      done ) {HARNESS_LOCK_FD}<&- &
    APP_E2E_WATCHER=$!
    _APP_E2E_INSIDE=1 APP_E2E_DIR="$APP_E2E_DIR" APP_E2E_ARTIFACTS="$APP_E2E_ARTIFACTS" \
    APP_E2E_SERVER_ADDR="$HARNESS_SERVER_ADDR" \
        bash "$E2E_SRC/tests/support/desktop_env.sh" --netns "$HARNESS_NS_CLIENT" --xvfb --account-service \
        --service-arg --gateway-public-key --service-arg "$APP_E2E_DIR/gateway_pub.pem" \
        --service-arg --agent-token-file --service-arg "$APP_E2E_DIR/token.b64" \
        --keep-logs "$APP_E2E_ARTIFACTS/environment" -- bash "$0" {HARNESS_LOCK_FD}<&-
    local rc=$?
    [ $rc -eq 0 ] || E2E_FAILED=1
}

_app_e2e_outside_finish() {
    local rc=$?
    trap - EXIT INT TERM
    [ -n "${APP_E2E_WATCHER:-}" ] && kill "$APP_E2E_WATCHER" 2>/dev/null
    if [ -n "${SESSION_DIR:-}" ]; then
        cp "$SESSION_DIR/gateway.log" "$APP_E2E_ARTIFACTS/" 2>/dev/null
        [ -n "${APP_E2E_DIR:-}" ] && cp -r "$APP_E2E_DIR/root/var/log/velmora" "$APP_E2E_ARTIFACTS/agent-logs" 2>/dev/null
    fi
    [ -n "${APP_E2E_DIR:-}" ] && rm -rf "$APP_E2E_DIR"
    session_down
    if [ "$E2E_FAILED" = 1 ] || [ $rc -ne 0 ]; then
        echo "FAIL $E2E_NAME (screenshots and logs in $APP_E2E_ARTIFACTS)" >&2
        exit 1
    fi
    echo "PASS $E2E_NAME (screenshots in $APP_E2E_ARTIFACTS)"
    exit 0
}

# ---------------------------------------------------------------- inside: the desktop and the program

APP_E2E_PIDS=()

# app_e2e_step NAME: a screenshot of the whole screen, ARTIFACTS/NN-NAME.png.
APP_E2E_SHOT=0
app_e2e_step() {
    APP_E2E_SHOT=$((APP_E2E_SHOT + 1))
    local file
    file="$(printf '%s/%02d-%s.png' "$APP_E2E_ARTIFACTS" "$APP_E2E_SHOT" "$1")"
    sleep 0.5
    import -window root "$file" 2>/dev/null || echo "no screenshot $file" >&2
    echo "step: $1"
}

# app_e2e_wait SECONDS DESCRIPTION CMD...: waits for CMD; a failure when it never succeeds.
app_e2e_wait() {
    local seconds="$1" what="$2"
    shift 2
    if session_wait "$seconds" "$@" >/dev/null 2>&1; then
        echo "ok: $what"
    else
        e2e_fail "$what"
        return 1
    fi
}

# The program's folders move under VELMORA_ROOT as the agent's do.
app_e2e_log() { cat "$VELMORA_ROOT$XDG_DATA_HOME/com.velmora.kelvoclient/tray.log" 2>/dev/null; }
app_e2e_log_has() { app_e2e_log | grep -qF -- "$1"; }
app_e2e_agent_log() {
    local f
    for f in "$VELMORA_ROOT"/var/log/velmora/*.log*; do [ -f "$f" ] && cat "$f"; done
    return 0
}

app_e2e_tunnel_up() {
    local routes
    routes="$(ip route show)"
    grep -q "^0.0.0.0/1 .*skyvane0" <<<"$routes" && grep -q "^128.0.0.0/1 .*skyvane0" <<<"$routes"
}
app_e2e_no_agent_routes() { [ -z "$(ip route show proto "$E2E_ROUTE_PROTO")" ]; }

# The page of the harness's server through the tunnel, byte for byte.
app_e2e_page_matches() {
    curl -sS --max-time 10 -o "$VELMORA_DESKTOP_DIR/page.html" "http://$APP_E2E_SERVER_ADDR/index.html" &&
        cmp -s "$VELMORA_DESKTOP_DIR/page.html" "$APP_E2E_DIR/index.html"
}

# The number of items in the Secret Service's default collection.
app_e2e_keyring_empty() { [ "$(app_e2e_keyring_items)" = 0 ]; }
app_e2e_keyring_items() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items 2>/dev/null |
        grep -c "object path"
}

# True when a notification whose title or body is $1 went to the notification server (dunst): the
# bus's Notify calls are recorded, as a later one with the same identifier replaces it on screen.
app_e2e_notified() { grep -qF -- "string \"$1\"" "$VELMORA_DESKTOP_DIR/notifications.out"; }

# The tray's corner of the last screenshot, as text (one line a pixel).
app_e2e_tray_pixels() {
    local last
    last="$(ls "$APP_E2E_ARTIFACTS"/*.png | tail -n 1)"
    convert "$last" -crop 32x32+1248+0 txt:- 2>/dev/null | tail -n +2
}

# A visible top-level window whose title is $1; its id.
app_e2e_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }

# The tray icon: the right end of trayer's panel at the top right.
app_e2e_click_tray() {
    xdotool mousemove 1268 16 click "$1"
    sleep 0.7
}

# Opens the tray menu and picks its item number N (1 = connect or disconnect, 2 = login or logout).
app_e2e_menu_item() {
    local i
    app_e2e_click_tray 3
    for i in $(seq "$1"); do xdotool key Down; done
    app_e2e_step "${2:-menu}"
    xdotool key Return
}

# The account service (in this namespace's loopback), trusted through the run's authority.
app_e2e_account_post() {
    curl -sS --max-time 10 --cacert "$VELMORA_ACCOUNT_CA" -X POST -H 'Content-Type: application/json' \
        -d "${2:-{\}}" "$VELMORA_ACCOUNT_URL$1"
}

_app_e2e_spawn() {
    local log="$1"
    shift
    "$@" >"$log" 2>&1 &
    APP_E2E_PIDS+=($!)
    APP_E2E_LAST_PID=$!
}

_app_e2e_inside_finish() {
    local rc=$? p
    trap - EXIT INT TERM
    app_e2e_step "end"
    if [ -n "${APP_E2E_PROGRAM_PID:-}" ] && kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null; then
        kill -TERM "$APP_E2E_PROGRAM_PID"
        for _ in $(seq 75); do kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null || break; sleep 0.2; done
    fi
    for ((p = ${#APP_E2E_PIDS[@]} - 1; p >= 0; p--)); do
        kill "${APP_E2E_PIDS[p]}" 2>/dev/null
        wait "${APP_E2E_PIDS[p]}" 2>/dev/null
    done
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray.log"
    cp "$VELMORA_DESKTOP_DIR"/*.out "$APP_E2E_ARTIFACTS/" 2>/dev/null
    [ "$E2E_FAILED" = 1 ] && rc=1
    exit $rc
}

# Brings the desktop up, starts the program and runs the case.
_app_e2e_inside() {
    trap _app_e2e_inside_finish EXIT
    trap 'exit 1' INT TERM
    local d="$VELMORA_DESKTOP_DIR"
    export VELMORA_ROOT="$APP_E2E_DIR/root"
    # The program's system bus is this session's: the stand-in for systemd and logind is on it.
    export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
    export VELMORA_APP_BUNDLE="$APP_E2E_DIR/bundle"
    command -v xsetroot >/dev/null && xsetroot -solid "#3b4a5a"
    _app_e2e_spawn "$d/notifications.out" dbus-monitor --session \
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"
    _app_e2e_spawn "$d/dunst.out" dunst -verbosity info
    _app_e2e_spawn "$d/trayer.out" trayer --edge top --align right --widthtype request --height 32 \
        --SetDockType true --transparent false
    _app_e2e_spawn "$d/test_systemd.out" "$APP_E2E_SYSTEMD" --unit "$APP_E2E_AGENT_ID" \
        --socket "$VELMORA_ROOT/run/velmora/Q8VR2KT7MZ.$APP_E2E_AGENT_ID.sock" --group velmora -- \
        "$E2E_BUILD/com.velmora.skyvane.agent.extension" --info-plist "$E2E_SRC/packaging/Info.plist"
    app_e2e_wait 10 "the stand-in for systemd is ready" grep -q ready "$d/test_systemd.out" || exit 1
    app_e2e_wait 10 "dunst owns the notification name" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications || exit 1
    app_e2e_step "desktop"
    # Run as root, the web view's sandbox is off (the program never turns it off itself).
    QTWEBENGINE_DISABLE_SANDBOX=1 _app_e2e_spawn "$d/program.out" "$APP_E2E_PROGRAM"
    APP_E2E_PROGRAM_PID=$APP_E2E_LAST_PID
    "$@"
}

# ---------------------------------------------------------------- steps the cases share

# Signs in from the login window to a connected tunnel carrying the server's page.
app_e2e_sign_in() {
    local w
    app_e2e_wait 40 "the login window opens" app_e2e_window "Velmora Skyvane Exchange" || return 1
    w="$(app_e2e_window "Velmora Skyvane Exchange")"
    sleep 1
    app_e2e_step "login-window"
    APP_E2E_ICON_SIGNED_OUT="$(app_e2e_tray_pixels)"
    xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
    xdotool type --delay 30 "$APP_E2E_ORG"
    app_e2e_step "organization-typed"
    xdotool key Return
    app_e2e_wait 30 "the account service's login page is shown" grep -q "GET /interaction/" "$VELMORA_ACCOUNT_LOG" || return 1
    sleep 2
    app_e2e_step "account-login-page"
    w="$(app_e2e_window "Velmora Skyvane Exchange")"
    [ -n "$w" ] && { xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"; }
    xdotool type --delay 30 "$VELMORA_ACCOUNT_USER"
    xdotool key Tab
    xdotool type --delay 30 "$VELMORA_ACCOUNT_PASSWORD"
    app_e2e_step "credentials-typed"
    xdotool key Return
    app_e2e_wait 60 "the tunnel is up (routes on skyvane0)" app_e2e_tunnel_up || return 1
    app_e2e_wait 30 "the server's page through the tunnel matches byte for byte" app_e2e_page_matches || return 1
    echo "  the page: $(cat "$VELMORA_DESKTOP_DIR/page.html")"
    app_e2e_wait 10 "the organisation is remembered" grep -rqs "OrganizationIDKey=$APP_E2E_ORG" "$VELMORA_ROOT$XDG_CONFIG_HOME"
    app_e2e_wait 20 "the program shows connected" app_e2e_log_has "updateStatusMenu: Connected, travoStatus:connected"
    app_e2e_step "connected"
    if [ -n "$APP_E2E_ICON_SIGNED_OUT" ] && [ "$(app_e2e_tray_pixels)" != "$APP_E2E_ICON_SIGNED_OUT" ]; then
        echo "ok: the tray icon changed"
    else
        e2e_fail "the tray icon did not change"
    fi
}
