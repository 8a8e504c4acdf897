# Shared by the end-to-end tests on an impaired link: e2e_begin with tools/impair_bridge put in
# between the client and the router before the agent starts (moving the router's end of the link
# takes the client's link down, which an agent already running would have to repair).
#
#   impair_begin [impair_bridge options...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"
source "$E2E_SRC/tools/impair_bridge/impair_link.sh"
IMPAIR_BRIDGE="$E2E_BUILD/tools/impair_bridge/impair_bridge"

impair_begin() {
    [ -x "$IMPAIR_BRIDGE" ] || e2e_skip "impair_bridge not built in $E2E_BUILD"
    IMPAIR_ARGS=("$@")
    E2E_BEFORE_AGENT=_impair_up e2e_begin
}

_impair_up() { impair_link_up "$IMPAIR_BRIDGE" "$SESSION_DIR/impair.log" "${IMPAIR_ARGS[@]}"; }
