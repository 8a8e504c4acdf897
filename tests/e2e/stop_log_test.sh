#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# The connected agent is ended, once by vpn.stop over the control socket and once by SIGTERM: each
# time it exits with status 0 and its log file holds the lines of the whole stop, in order, from
# the provider's request to the end of service_main.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin

log="$SESSION_DIR/stop.log"

# expect_in_order HOW TEXT...: each text is in the log, its last occurrence after that of the one before.
expect_in_order() {
    local how="$1" last=0 text at
    shift
    for text in "$@"; do
        at="$(grep -nF -- "$text" "$log" | tail -n 1 | cut -d: -f1)"
        if [ -z "$at" ]; then
            e2e_fail "$how: log lacks \"$text\""
            return
        elif [ "$at" -lt "$last" ]; then
            e2e_fail "$how: \"$text\" (line $at) logged before the line before it (line $last)"
            return
        fi
        last="$at"
    done
    echo "ok: $how: log holds, in order: $*"
}

# end_and_check HOW: ends the connected agent (HOW: stop or TERM) and checks what it logged since.
end_and_check() {
    local how="$1" from status
    from=$(($(session_agent_log | wc -l) + 1))
    if [ "$how" = stop ]; then
        python3 "$SESSION_CTL" control "$SESSION_SOCKET" stop >/dev/null || e2e_fail "vpn.stop refused"
    else
        kill -TERM "$SESSION_AGENT_PID"
    fi
    session_wait 30 session_not_running "$SESSION_AGENT_PID" || e2e_fail "$how: agent still running after 30 s"
    wait "$SESSION_AGENT_PID"
    status=$?
    expect_ok "$how: agent exited with status 0 (got $status)" test "$status" -eq 0
    session_agent_log | tail -n "+$from" >"$log"
    # The core's tear-down, on its own threads.
    expect_in_order "$how" "stopTunnelWithReason: travo->stop()" "Entering state TERMINATED" \
        "capture handle 0 dropped " "stop: Saving recovery data to " "Finished processing for state TERMINATED" \
        "agent stopped..." "exiting service main"
    # The provider's stop task and the host's status, alongside it.
    expect_in_order "$how" "stopTunnelWithReason: travo->stop()" "stopTunnelWithReason before completionHandler()"
    expect_in_order "$how" "stopTunnelWithReason: travo->stop()" "tunnel status: disconnected"
    [ "$E2E_FAILED" = 0 ] || { echo "--- end of the agent log ($how)" >&2; tail -n 15 "$log" >&2; }
}

end_and_check stop
if session_start_agent && session_configure; then
    end_and_check TERM
else
    e2e_fail "agent did not connect again"
fi
