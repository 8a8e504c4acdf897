# Shared by the tray application's end-to-end tests: the namespaces, test servers and test gateway
# of the harness; the desktop environment (tests/support/desktop_env.sh) joined to the client
# namespace with the account service, Xvfb and trayer; a desktop user in the group velmora with a
# session bus of their own, gnome-keyring and dunst on it; a system bus with a stand-in for
# systemd and logind (tools/test_systemd) that socket-activates the agent; KelvoClient run as
# that user.
#
#   source app_e2e_common.sh; define CASE functions; app_e2e_main CASE
#
# The script runs twice: outside (harness, then desktop_env.sh running this script again) and
# inside (the desktop, the program, CASE). Screenshots and logs go to
# BUILD/test-artifacts/NAME/ (APP_E2E_ARTIFACTS overrides it).
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"
source "$E2E_SRC/tests/support/dbus_config.sh"

APP_E2E_AGENT_ID=com.velmora.skyvane.agent.extension
APP_E2E_ORG=velmora
APP_E2E_ARTIFACTS="${APP_E2E_ARTIFACTS:-$E2E_BUILD/test-artifacts/$E2E_NAME}"
APP_E2E_PROGRAM="$E2E_BUILD/platform/linux/KelvoClient/KelvoClient"
APP_E2E_SYSTEMD="$E2E_BUILD/tools/test_systemd/test_systemd"
# The installed agent's information file, where the program in the build tree finds it.
APP_E2E_INSTALLED_INFO_PLIST="$E2E_BUILD/platform/linux/share/velmora/$APP_E2E_AGENT_ID/Info.plist"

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
    [ -f "$APP_E2E_INSTALLED_INFO_PLIST" ] || e2e_skip "not configured: $APP_E2E_INSTALLED_INFO_PLIST"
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
        bash "$E2E_SRC/tests/support/desktop_env.sh" --netns "$HARNESS_NS_CLIENT" --xvfb --account-service --keyring none \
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
    session_keep_logs "$APP_E2E_ARTIFACTS"
    [ -n "${APP_E2E_DIR:-}" ] && cp -r "$APP_E2E_DIR/root/var/log/velmora" "$APP_E2E_ARTIFACTS/agent-logs" 2>/dev/null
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
app_e2e_log_file() { echo "$VELMORA_ROOT$APP_E2E_HOME/.local/share/com.velmora.kelvoclient/tray.log"; }
app_e2e_log() { cat "$(app_e2e_log_file)" 2>/dev/null; }
# grep reads the file itself: behind a pipe, its early end would fail the writer under pipefail.
app_e2e_log_has() { grep -qsF -- "$1" "$(app_e2e_log_file)"; }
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
    app_e2e_as_user dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items 2>/dev/null |
        grep -c "object path"
}

# app_e2e_keyring_delete KEY...: deletes the program's items KEY ("ConfigData", ...) from the keyring.
app_e2e_keyring_delete() {
    local key path
    for key in "$@"; do
        for path in $(app_e2e_as_user dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
                org.freedesktop.Secret.Service.SearchItems "dict:string:string:server,com.velmora.kelvoclient,user,$key" |
                grep -o '"/org/freedesktop/secrets/collection/[^"]*"' | tr -d '"'); do
            app_e2e_as_user dbus-send --session --print-reply --dest=org.freedesktop.secrets "$path" \
                org.freedesktop.Secret.Item.Delete >/dev/null || return 1
        done
    done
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
    [ -n "${APP_E2E_PROGRAM_PID:-}" ] && app_e2e_quit_program
    for ((p = ${#APP_E2E_PIDS[@]} - 1; p >= 0; p--)); do
        kill "${APP_E2E_PIDS[p]}" 2>/dev/null
        wait "${APP_E2E_PIDS[p]}" 2>/dev/null
    done
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray.log"
    cp "$VELMORA_DESKTOP_DIR"/*.out "$APP_E2E_ARTIFACTS/" 2>/dev/null
    [ "$E2E_FAILED" = 1 ] && rc=1
    exit $rc
}

# The desktop user: a name and uid of their own, the group velmora (made when the host has none),
# in the environment's /etc (a layer over the host's that only this mount namespace sees: the
# entries stay when the host rewrites its files).
_app_e2e_make_user() {
    local d="$VELMORA_DESKTOP_DIR" uid=64500 gid
    mountpoint -q /etc && [ "$(stat -f -c %T /etc)" = overlayfs ] || { echo "/etc is not the desktop environment's own" >&2; return 1; }
    while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
    gid="$(getent group velmora | cut -d: -f3)"
    if [ -z "$gid" ]; then
        gid=$uid
        while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
        echo "velmora:x:$gid:" >>/etc/group || return 1
    fi
    APP_E2E_USER=kelvo-e2e-user
    APP_E2E_UID=$uid
    APP_E2E_GID=$gid
    APP_E2E_HOME="$d/user/home"
    APP_E2E_RUNTIME="$d/user/run"
    echo "$APP_E2E_USER:x:$uid:$gid:KelvoClient test user:$APP_E2E_HOME:/bin/sh" >>/etc/passwd || return 1
    mkdir -p "$APP_E2E_HOME/.config" "$APP_E2E_HOME/.local/share" "$APP_E2E_HOME/.cache" "$APP_E2E_RUNTIME"
    # The web view trusts the run's authority through the NSS database in HOME.
    [ -d "$HOME/.pki" ] && cp -r "$HOME/.pki" "$APP_E2E_HOME/"
    # The program's folders move under VELMORA_ROOT.
    mkdir -p "$VELMORA_ROOT$APP_E2E_HOME"
    chown -R "$uid:$gid" "$d/user" "$VELMORA_ROOT$APP_E2E_HOME"
    chmod 0700 "$APP_E2E_RUNTIME"
    chmod 0711 "$d"
    chmod 0755 "$d/user"
    APP_E2E_USER_BUS="unix:path=$APP_E2E_RUNTIME/bus"
    APP_E2E_AS_USER=(setpriv --reuid="$uid" --regid="$gid" --clear-groups
        env HOME="$APP_E2E_HOME" USER="$APP_E2E_USER" LOGNAME="$APP_E2E_USER" XDG_RUNTIME_DIR="$APP_E2E_RUNTIME"
        XDG_CONFIG_HOME="$APP_E2E_HOME/.config" XDG_DATA_HOME="$APP_E2E_HOME/.local/share"
        XDG_CACHE_HOME="$APP_E2E_HOME/.cache" DBUS_SESSION_BUS_ADDRESS="$APP_E2E_USER_BUS")
}

# app_e2e_as_user CMD...: runs CMD as the desktop user in their session (a command line that
# ends in CMD's own process, so a background one's pid is CMD's).
app_e2e_as_user() { "${APP_E2E_AS_USER[@]}" "$@"; }

# Brings the desktop up, starts the program as the desktop user and runs the case.
_app_e2e_inside() {
    trap _app_e2e_inside_finish EXIT
    trap 'exit 1' INT TERM
    local d="$VELMORA_DESKTOP_DIR" password
    export VELMORA_ROOT="$APP_E2E_DIR/root"
    export VELMORA_APP_BUNDLE="$APP_E2E_DIR/bundle"
    _app_e2e_make_user || { e2e_fail "cannot make the desktop user"; exit 1; }
    # The program's system bus: the stand-in for systemd and logind (root) is on it, any user may call.
    mkdir -p "$d/system-bus" && chmod 0755 "$d/system-bus"
    dbus_config "$d/system-bus.conf" "unix:path=$d/system-bus/socket" '<allow user="*"/>'
    _app_e2e_spawn "$d/system-bus.out" dbus-daemon --config-file="$d/system-bus.conf" --nofork --nopidfile
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$d/system-bus/socket"
    # The user's session bus, with their keyring and notification server.
    dbus_config "$d/user-bus.conf" "unix:path=$APP_E2E_RUNTIME/bus"
    _app_e2e_spawn "$d/user-bus.out" "${APP_E2E_AS_USER[@]}" dbus-daemon --config-file="$d/user-bus.conf" --nofork --nopidfile
    app_e2e_wait 10 "the buses are up" test -S "$APP_E2E_RUNTIME/bus" -a -S "$d/system-bus/socket" || exit 1
    password="$(openssl rand -hex 16)"
    printf '%s' "$password" >"$d/keyring-password"
    "${APP_E2E_AS_USER[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
        <"$d/keyring-password" >"$d/keyring.out" 2>&1 &
    APP_E2E_PIDS+=($!)
    command -v xsetroot >/dev/null && xsetroot -solid "#3b4a5a"
    _app_e2e_spawn "$d/notifications.out" "${APP_E2E_AS_USER[@]}" dbus-monitor --session \
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"
    _app_e2e_spawn "$d/dunst.out" "${APP_E2E_AS_USER[@]}" dunst -verbosity info
    _app_e2e_spawn "$d/trayer.out" trayer --edge top --align right --widthtype request --height 32 \
        --SetDockType true --transparent false
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" _app_e2e_spawn "$d/test_systemd.out" "$APP_E2E_SYSTEMD" \
        --unit "$APP_E2E_AGENT_ID" --socket "$VELMORA_ROOT/run/velmora/Q8VR2KT7MZ.$APP_E2E_AGENT_ID.sock" --group velmora -- \
        ${APP_E2E_AGENT_PREFIX[@]+"${APP_E2E_AGENT_PREFIX[@]}"} \
        "$E2E_BUILD/com.velmora.skyvane.agent.extension" --info-plist "$APP_E2E_INSTALLED_INFO_PLIST"
    app_e2e_wait 10 "the stand-in for systemd is ready" grep -q ready "$d/test_systemd.out" || exit 1
    app_e2e_wait 10 "the user's keyring and notification server are on their bus" _app_e2e_user_services || exit 1
    app_e2e_step "desktop"
    app_e2e_start_program
    echo "KelvoClient runs as $APP_E2E_USER (uid $APP_E2E_UID, group velmora $APP_E2E_GID)"
    "$@"
}

_app_e2e_user_services() {
    local name
    for name in org.freedesktop.secrets org.freedesktop.Notifications; do
        app_e2e_as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetNameOwner "string:$name" >/dev/null 2>&1 || return 1
    done
}

# ---------------------------------------------------------------- steps the cases share

# app_e2e_start_program [NAME=VALUE...] [COMMAND]: starts the program as the desktop user, with
# these variables added to its environment, through COMMAND when given (nohup: one that execs
# it); its output in DESKTOP/program.out, then program-2.out, ...
APP_E2E_STARTS=0
app_e2e_start_program() {
    local out=program.out
    APP_E2E_STARTS=$((APP_E2E_STARTS + 1))
    [ "$APP_E2E_STARTS" -gt 1 ] && out="program-$APP_E2E_STARTS.out"
    _app_e2e_spawn "$VELMORA_DESKTOP_DIR/$out" "${APP_E2E_AS_USER[@]}" "$@" "$APP_E2E_PROGRAM"
    APP_E2E_PROGRAM_PID=$APP_E2E_LAST_PID
}

# Quits the program as the end of a desktop session does (SIGTERM): a failure unless it ends
# within 15 s with status 0 and no signal (also when it had ended before).
app_e2e_quit_program() {
    kill -TERM "$APP_E2E_PROGRAM_PID" 2>/dev/null
    app_e2e_program_ends 15 "SIGTERM"
}

# app_e2e_program_ends SECONDS WHAT: a failure unless the program ends within SECONDS of WHAT
# with status 0 and no signal; once it has ended, APP_E2E_PROGRAM_PID is empty.
app_e2e_program_ends() {
    local seconds="$1" what="$2" status
    for _ in $(seq $((seconds * 5))); do kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$APP_E2E_PROGRAM_PID" 2>/dev/null; then
        e2e_fail "KelvoClient did not quit within $seconds s of $what"
        return 1
    fi
    wait "$APP_E2E_PROGRAM_PID"
    status=$?
    APP_E2E_PROGRAM_PID=""
    if [ "$status" -eq 0 ]; then
        echo "ok: KelvoClient quit with status 0"
    elif [ "$status" -gt 128 ]; then
        e2e_fail "KelvoClient ended by signal SIG$(kill -l $((status - 128)))"
    else
        e2e_fail "KelvoClient ended with status $status"
    fi
}

# app_e2e_restart_program [CMD...]: ends the program as a crash does (SIGKILL), runs CMD if given,
# and starts it again. Its log so far goes to ARTIFACTS/tray-before-restart.log and tray.log
# starts empty: app_e2e_log_has sees the new run only.
app_e2e_restart_program() {
    kill -KILL "$APP_E2E_PROGRAM_PID" 2>/dev/null
    wait "$APP_E2E_PROGRAM_PID" 2>/dev/null
    app_e2e_log >>"$APP_E2E_ARTIFACTS/tray-before-restart.log"
    : >"$(app_e2e_log_file)"
    [ $# -eq 0 ] || "$@"
    app_e2e_start_program
    echo "KelvoClient killed and started again (pid $APP_E2E_PROGRAM_PID)"
}

# APP_E2E_AGENT_PREFIX (an array set by a test before app_e2e_main): a command the stand-in for
# systemd runs the agent through; it must exec the agent (socket activation names its pid).
# app_e2e_agent_delay SECONDS: with app_e2e_agent_delay_prefix as that command, each agent start
# from now on waits SECONDS first (0: none), as a slow start of a socket-activated service does.
app_e2e_agent_delay_prefix() { APP_E2E_AGENT_PREFIX=(bash -c 'd="$(cat "$0" 2>/dev/null)" && sleep "$d"; exec "$@"' "${APP_E2E_DIR:-}/agent-start-delay"); }
app_e2e_agent_delay() { echo "$1" >"$APP_E2E_DIR/agent-start-delay"; }

# Stops the agent as systemd's StopUnit of its service does (the next connection starts it again).
app_e2e_stop_agent() {
    dbus-send --system --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 \
        org.freedesktop.systemd1.Manager.StopUnit "string:$APP_E2E_AGENT_ID.service" string:replace >/dev/null
}

# The number of tunnel start requests the agent has logged.
app_e2e_agent_starts() { app_e2e_agent_log | grep -c "vpn.start with"; }

# Signs in from the login window to a connected tunnel carrying the server's page.
app_e2e_sign_in() {
    app_e2e_submit_sign_in || return 1
    app_e2e_wait 60 "the tunnel is up (routes on skyvane0)" app_e2e_tunnel_up || return 1
    app_e2e_wait 30 "the server's page through the tunnel matches byte for byte" app_e2e_page_matches || return 1
    echo "  the page: $(cat "$VELMORA_DESKTOP_DIR/page.html")"
    app_e2e_wait 10 "the organisation is remembered" grep -rqs "OrganizationIDKey=$APP_E2E_ORG" "$VELMORA_ROOT$APP_E2E_HOME/.config"
    app_e2e_wait 20 "the program shows connected" app_e2e_log_has "updateStatusMenu: Connected, travoStatus:connected"
    app_e2e_step "connected"
    if [ -n "$APP_E2E_ICON_SIGNED_OUT" ] && [ "$(app_e2e_tray_pixels)" != "$APP_E2E_ICON_SIGNED_OUT" ]; then
        echo "ok: the tray icon changed"
    else
        e2e_fail "the tray icon did not change"
    fi
}

# The login window's organisation, then the account service's page with the credentials, up to
# their submission: the sign-in then goes on to the code exchange.
app_e2e_submit_sign_in() {
    local w pages
    pages="$(grep -c "GET /interaction/" "$VELMORA_ACCOUNT_LOG")"
    app_e2e_wait 40 "the login window opens" app_e2e_window "Velmora Skyvane Exchange" || return 1
    w="$(app_e2e_window "Velmora Skyvane Exchange")"
    sleep 1
    app_e2e_step "login-window"
    APP_E2E_ICON_SIGNED_OUT="$(app_e2e_tray_pixels)"
    xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
    # The field holds the organisation of an earlier sign-in.
    xdotool key ctrl+a
    xdotool type --delay 30 "$APP_E2E_ORG"
    app_e2e_step "organization-typed"
    xdotool key Return
    app_e2e_wait 30 "the account service's login page is shown" \
        bash -c '[ "$(grep -c "GET /interaction/" "$0")" -gt "$1" ]' "$VELMORA_ACCOUNT_LOG" "$pages" || return 1
    sleep 2
    app_e2e_step "account-login-page"
    w="$(app_e2e_window "Velmora Skyvane Exchange")"
    [ -n "$w" ] && { xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"; }
    xdotool type --delay 30 "$VELMORA_ACCOUNT_USER"
    xdotool key Tab
    xdotool type --delay 30 "$VELMORA_ACCOUNT_PASSWORD"
    app_e2e_step "credentials-typed"
    xdotool key Return
}
