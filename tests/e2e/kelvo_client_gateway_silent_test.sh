#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The gateway goes silent while the user is connected: after a minute without an answer the agent
# gives the connection up and tells the program "kvsgx_unreachable", which posts the
# unreachable notification and stops the tunnel (its routes go). The agent's "disconnected" comes
# right after and its notification, posted under the same identifier within the unreachable one's
# one-second delay, replaces it: the notification server gets "Disconnected".
# Screenshots in BUILD/test-artifacts/kelvo_client_gateway_silent_test/.
source "$(dirname "$0")/app_e2e_common.sh"

# The status item's handler posts the notification: the next line of its thread (other threads'
# lines come in between).
unreachable_posted() {
    awk '/StatusItemManager: handleSVSGUnreachable/ { thread = $7; next }
         thread != "" && $7 == thread { found = /PushManager: postUserNotification/; exit }
         END { exit !found }' "$(app_e2e_log_file)" 2>/dev/null
}

gateway_goes_silent() {
    app_e2e_sign_in || return 1
    touch "$APP_E2E_DIR/silence-gateway"
    app_e2e_wait 10 "the gateway is silenced" bash -c '[ ! -e "$0/silence-gateway" ]' "$APP_E2E_DIR" || return 1
    app_e2e_wait 150 "the program heard kvsgx_unreachable" app_e2e_log_has "handleSVSGUnreachable" || return 1
    app_e2e_step "gateway-unreachable"
    app_e2e_wait 10 "the unreachable notification was posted" unreachable_posted
    app_e2e_wait 10 "the notification server got \"Disconnected\"" app_e2e_notified "Disconnected"
    app_e2e_wait 30 "the tunnel is stopped and its routes removed" app_e2e_no_agent_routes
}

app_e2e_main gateway_goes_silent
