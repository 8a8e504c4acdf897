#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# No tunnel outlives a sign-out or the program's end when a start and a stop cross on their way
# to the socket-activated agent, whose start is made slow (it waits 2 s before it runs); a
# Connect soon after a Disconnect is not lost to the agent that ends after the stop:
#
#   row               what                                                          expected
#   reconnect GAP     signed in and connected; the menu's Disconnect, then its      the menu opened while
#                     Connect GAP s later (0.1, 0.3, 0.6; the gap the program saw   the start waits shows
#                     is printed); the agent's end held (SIGSTOP) from its          Connecting; the start
#                     tunnel's stop until the program has sent the start            met the ending agent;
#                                                                                    no Disconnected shown
#                                                                                    from the Connect to
#                                                                                    Connected; 15 s later:
#                                                                                    the tunnel up, the
#                                                                                    program shows
#                                                                                    Connected, no alert;
#                                                                                    the agent ended after
#                                                                                    the stop
#   quit-at-start N   signed in, disconnected, the agent not running; Connect;      0 routes, no tunnel
#                     SIGHUP when the program logs its tunnel start (a log trigger) device and the agent
#   connect-sign-out  Connect from the menu while the sign-out waits for the        not ACTIVE 15 s after
#                     account service's answer (held), then the answer let go       the end; no start
#                                                                                    reached the agent late
#
# Screenshots and each row's tray.log in BUILD/test-artifacts/kelvo_client_late_tunnel_test/.
source "$(dirname "$0")/app_e2e_common.sh"

START_LINE="VPNConfigurationService: startTunnel:"
QUIT_ROWS=3
RECONNECT_GAPS="0.1 0.3 0.6"
RECONNECT_SIGNED_IN=""

app_e2e_agent_delay_prefix

agent_runs() { grep -c "starting the agent" "$VELMORA_DESKTOP_DIR/test_systemd.out"; }
agent_ends() { grep -c "agent ended" "$VELMORA_DESKTOP_DIR/test_systemd.out"; }
agent_stopped() { [ "$(agent_runs)" = "$(agent_ends)" ]; }

# agent_active FROM: the last gateway state the agent logged after its log's line FROM is ACTIVE.
agent_active() {
    app_e2e_agent_log | tail -n +"$(($1 + 1))" | grep -o "Entering state [A-Za-z-]*" | tail -n 1 |
        grep -qx "Entering state ACTIVE"
}

# Signed in, connected, then disconnected from the menu: the agent has ended after the stop.
signed_in_and_disconnected() {
    local row="$1"
    [ -n "${APP_E2E_PROGRAM_PID:-}" ] || app_e2e_start_program
    app_e2e_sign_in || return 1
    app_e2e_menu_item 1 "$row-disconnect"
    app_e2e_wait 30 "$row: disconnected (no tunnel route)" app_e2e_no_agent_routes || return 1
    app_e2e_wait 30 "$row: the agent has ended" agent_stopped || return 1
}

# no_late_tunnel ROW FROM STARTS: 15 s after the row's end, no tunnel: no route, no device, the
# agent not ACTIVE (its log after line FROM) and no start request beyond STARTS (when given).
no_late_tunnel() {
    local row="$1" from="$2" starts="${3:-}"
    sleep 15
    app_e2e_step "$row-15s-later"
    app_e2e_no_agent_routes && echo "ok: no tunnel route" || e2e_fail "$row: tunnel routes left: $(ip route show proto "$E2E_ROUTE_PROTO" | wc -l)"
    ip link show skyvane0 >/dev/null 2>&1 && e2e_fail "$row: the tunnel device skyvane0 is there" || echo "ok: no tunnel device"
    agent_active "$from" && e2e_fail "$row: the agent is ACTIVE" || echo "ok: the agent is not ACTIVE"
    if [ -n "$starts" ]; then
        [ "$(app_e2e_agent_starts)" = "$starts" ] && echo "ok: no tunnel start reached the agent" \
            || e2e_fail "$row: tunnel start requests: $(($(app_e2e_agent_starts) - starts))"
    fi
    # A tunnel left behind would stay for the next row: the agent is stopped.
    app_e2e_stop_agent
    app_e2e_wait 30 "$row: the agent has ended" agent_stopped
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-$row.log"
    : >"$(app_e2e_log_file)"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The time of day (ms) of the program's last log line holding $1.
logged_ms() {
    app_e2e_log | grep -F -- "$1" | tail -n 1 | awk '{ split($4, t, ":"); printf "%d", ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 }'
}

menu_opens() { app_e2e_log | grep -c "StatusItemManager: menuWillOpen: *$"; }

# Opens the tray menu: done when the program says the menu opens; a click the menu misses (one
# while the last menu closes) is made again.
open_menu() {
    local opened i
    opened="$(menu_opens)"
    for i in 1 2 3 4 5; do
        xdotool mousemove 1268 16 click 3
        for _ in $(seq 100); do
            [ "$(menu_opens)" -gt "$opened" ] && return 0
            sleep 0.01
        done
    done
    return 1
}

# The tray menu's first item (Connect or Disconnect), as soon as the menu opens.
pick_first_item() { open_menu && xdotool key Down Return; }

# The last status the program's menu showed, as its log line says: "Connected, travoStatus:connected", ...
shown_status() { app_e2e_log | grep -o "updateStatusMenu: [A-Za-z]*, travoStatus:[A-Za-z_]*" | tail -n 1 | cut -d' ' -f2-; }
shows_connected() { [ "$(shown_status)" = "Connected, travoStatus:connected" ]; }

# The pid of the agent running in this run's network namespace.
agent_pid() {
    local p ns exe="$E2E_BUILD/com.velmora.skyvane.agent.extension"
    ns="$(readlink /proc/self/ns/net)"
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/exe" 2>/dev/null)" = "$exe" ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ]; then
            echo "${p#/proc/}"
            return 0
        fi
    done
    return 1
}

# hold_agent PID FROM: stops the agent PID (SIGSTOP) as soon as its log after line FROM says its
# tunnel is disconnected, before its process ends; at most 10 s. A failure unless the process is
# then stopped (an ended one, even a zombie, is not held).
hold_agent() {
    local pid="$1" from="$2" log="$VELMORA_ROOT/var/log/velmora/vy-extension.log" state
    for _ in $(seq 1000); do
        if tail -n +"$((from + 1))" "$log" | grep -q "tunnel status: disconnected"; then
            kill -STOP "$pid" 2>/dev/null || { echo "  the agent could not be stopped"; return 1; }
            # The signal takes effect once the process runs again, later on a busy machine.
            for _ in $(seq 500); do
                state="$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)"
                case "$state" in
                T) echo "  the agent held at its tunnel's stop"; return 0 ;;
                R | S | D) sleep 0.01 ;;
                *) break ;;
                esac
            done
            echo "  the agent was not held (state: ${state:-gone})"
            return 1
        fi
        sleep 0.01
    done
    echo "  the agent did not log its tunnel's stop"
    return 1
}

# status_lines FROM: the statuses the program's menu showed after its log's line FROM, one a line.
status_lines() {
    app_e2e_log | tail -n +"$(($1 + 1))" | grep -o "updateStatusMenu: [A-Za-z]*, travoStatus:" | cut -d' ' -f2 | tr -d ,
}

# Disconnect, then Connect GAP seconds later. The agent's end is held from its tunnel's stop until
# the program has sent the start, as a slow end does (the menu here takes 0.3-1 s to open, often
# longer than the agent takes to end).
reconnect_row() {
    local gap="$1" row="reconnect-$1" ends stops starts sent ending t0 t1 pid from holder connect_line shown
    echo "--- $row"
    if [ -z "$RECONNECT_SIGNED_IN" ]; then
        app_e2e_sign_in || return 1
        RECONNECT_SIGNED_IN=1
    elif ! app_e2e_tunnel_up; then
        # Left disconnected by a row that failed.
        pick_first_item
        app_e2e_wait 60 "$row: connected again" app_e2e_tunnel_up || return 1
    fi
    app_e2e_wait 20 "$row: the program shows connected" shows_connected || return 1
    ends="$(agent_ends)"
    stops="$(app_e2e_log | grep -c "connectDisconnect: stop tunnel")"
    starts="$(app_e2e_log | grep -c "connectDisconnect: start tunnel")"
    sent="$(app_e2e_log | grep -c "connectDisconnect: calling startTunnel")"
    ending="$(app_e2e_log | grep -c "the agent is ending")"
    pid="$(agent_pid)" || { e2e_fail "$row: no agent"; return 1; }
    from="$(wc -l <"$VELMORA_ROOT/var/log/velmora/vy-extension.log")"
    hold_agent "$pid" "$from" &
    holder=$!
    pick_first_item
    t0="$(now_ms)"
    sleep "$gap"
    pick_first_item
    t1="$(now_ms)"
    echo "  Disconnect then Connect $((t1 - t0)) ms later"
    app_e2e_wait 10 "$row: the program sends the start" \
        bash -c '[ "$(grep -c "connectDisconnect: calling startTunnel" "$0")" -gt "$1" ]' "$(app_e2e_log_file)" "$sent"
    sleep 1
    wait "$holder" || e2e_fail "$row: the agent was not held"
    # The start waits for the held agent's answer: the menu, opened now, shows it under way.
    open_menu || e2e_fail "$row: the menu did not open while the start waits"
    app_e2e_step "$row-start-waits"
    xdotool key Escape
    [ "$(shown_status | cut -d, -f1)" = Connecting ] && echo "ok: the program shows Connecting while the start waits" \
        || e2e_fail "$row: the program shows \"$(shown_status)\" while the start waits"
    kill -CONT "$pid"
    sleep 15
    echo "  the program took them $(($(logged_ms "connectDisconnect: start tunnel") - $(logged_ms "connectDisconnect: stop tunnel"))) ms apart"
    [ "$(app_e2e_log | grep -c "the agent is ending")" -gt "$ending" ] && echo "ok: the start met the ending agent" \
        || e2e_fail "$row: the start did not meet the ending agent"
    # This row's Connect, then each status the menu showed until Connected.
    connect_line="$(app_e2e_log | grep -n "connectDisconnect: start tunnel" | sed -n "$((starts + 1))p" | cut -d: -f1)"
    shown="$(status_lines "${connect_line:-0}" | sed '/^Connected$/q' | tr '\n' ' ')"
    echo "  shown after the Connect: $shown"
    [ -n "$connect_line" ] && ! grep -qw Disconnected <<<"$shown" && echo "ok: no Disconnected shown from the Connect on" \
        || e2e_fail "$row: the program showed Disconnected after the Connect"
    app_e2e_step "$row-15s-later"
    [ "$(app_e2e_log | grep -c "connectDisconnect: stop tunnel")" = $((stops + 1)) ] &&
        [ "$(app_e2e_log | grep -c "connectDisconnect: start tunnel")" = $((starts + 1)) ] &&
        echo "ok: the menu took the Disconnect and the Connect" || e2e_fail "$row: the menu did not take the Disconnect and the Connect"
    [ "$(agent_ends)" -gt "$ends" ] && echo "ok: the agent ended after the stop" || e2e_fail "$row: the agent did not end"
    app_e2e_tunnel_up && echo "ok: the tunnel is up" || e2e_fail "$row: no tunnel route"
    ip link show skyvane0 >/dev/null 2>&1 && echo "ok: the tunnel device is there" || e2e_fail "$row: no tunnel device"
    shows_connected && echo "ok: the program shows Connected" \
        || e2e_fail "$row: the program shows \"$(shown_status)\""
    [ -z "$(app_e2e_window "Kelvo Client Startup Failed")" ] && echo "ok: no alert" || e2e_fail "$row: an alert"
}

# The program is hung up on as it logs its tunnel start, the agent still to be started.
quit_at_start_row() {
    local row="quit-at-start-$1" from trigger
    echo "--- $row"
    signed_in_and_disconnected "$row" || return 1
    from="$(app_e2e_agent_log | wc -l)"
    app_e2e_agent_delay 2
    # Not a pipeline: its end would wait for tail, which ends only with the program.
    ( grep -m 1 -qF -- "$START_LINE" < <(tail -n 0 -F --pid="$APP_E2E_PROGRAM_PID" "$(app_e2e_log_file)" 2>/dev/null) &&
          kill -HUP "$APP_E2E_PROGRAM_PID" && echo "SIGHUP at \"$START_LINE\"" ) &
    trigger=$!
    sleep 1
    app_e2e_menu_item 1 "$row-connect"
    app_e2e_program_ends 40 "$row"
    wait "$trigger"
    app_e2e_step "$row-ended"
    app_e2e_agent_delay 0
    # Still running: the end's SIGTERM takes it, and the rows stop here.
    [ -z "${APP_E2E_PROGRAM_PID:-}" ] || return 1
    no_late_tunnel "$row" "$from"
}

# Connect while the sign-out waits for the account service.
connect_during_sign_out_row() {
    local row=connect-sign-out from starts held
    echo "--- $row"
    signed_in_and_disconnected "$row" || return 1
    from="$(app_e2e_agent_log | wc -l)"
    starts="$(app_e2e_agent_starts)"
    held="$(grep -c "holding the sign-out's answer" "$VELMORA_ACCOUNT_LOG")"
    app_e2e_account_post /test-control/faults '{"set": ["hold-logout:1"]}' >/dev/null || { e2e_fail "$row: no fault"; return 1; }
    app_e2e_menu_item 2 "$row-logout"
    app_e2e_wait 10 "$row: the logout confirmation opens" app_e2e_window "Logout" || return 1
    xdotool key Return
    app_e2e_wait 20 "$row: the account service holds the sign-out's answer" \
        bash -c '[ "$(grep -c "holding the sign-out'"'"'s answer" "$0")" -gt "$1" ]' "$VELMORA_ACCOUNT_LOG" "$held" || return 1
    app_e2e_menu_item 1 "$row-connect"
    app_e2e_wait 10 "$row: the program takes the Connect" app_e2e_log_has "StatusItemManager: connectDisconnect: start tunnel"
    # Time for a refresh, a download and a tunnel start.
    sleep 8
    app_e2e_step "$row-connect-taken"
    app_e2e_account_post /test-control/release >/dev/null
    app_e2e_wait 30 "$row: the sign-out ends with the keyring empty" app_e2e_keyring_empty
    app_e2e_account_post /test-control/faults '{"clear": true}' >/dev/null
    # Alerts of the refused Connect are closed.
    while [ -n "$(app_e2e_window "Kelvo Client Startup Failed")" ]; do
        xdotool windowactivate --sync "$(app_e2e_window "Kelvo Client Startup Failed")" key Return 2>/dev/null || break
        sleep 0.5
    done
    no_late_tunnel "$row" "$from" "$starts"
}

late_tunnel_table() {
    local i gap
    for gap in $RECONNECT_GAPS; do
        reconnect_row "$gap"
    done
    app_e2e_log >"$APP_E2E_ARTIFACTS/tray-reconnect.log"
    # The next rows start signed out.
    app_e2e_quit_program
    : >"$(app_e2e_log_file)"
    for i in $(seq "$QUIT_ROWS"); do
        quit_at_start_row "$i" || return 1
    done
    connect_during_sign_out_row
}

app_e2e_main late_tunnel_table
