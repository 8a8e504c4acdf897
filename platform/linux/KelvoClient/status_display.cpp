/*
 * Pure mapping functions that turn raw integers into agent states and names, tray icon codes into
 * a state with a log line, a tunnel status with an agent state and the sign-in flag into a
 * StatusDisplay, and agent events into an AgentEventReaction. No widget or service is touched;
 * callers apply the returned values themselves.
 */
#include "status_display.h"

#include "tunnel_provider_profile.h"

std::optional<TRAVO_STATES> travoStateFromRaw(int raw) {
    // The bounds match the five enumerators; for example, 5 or −1 gives nullopt.
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<TRAVO_STATES>(raw);
}

const char* travoStateName(TRAVO_STATES state) {
    switch (state) {
    case TRAVO_STATES::disconnect: return "disconnect";
    case TRAVO_STATES::connected: return "connected";
    case TRAVO_STATES::waiting: return "waiting";
    case TRAVO_STATES::warning: return "warning";
    case TRAVO_STATES::error: return "error";
    }
    // This is reached only for a value outside the enumerators, such as one cast from an unchecked
    // int.
    return "waiting";
}

IconCodeState travoStateForIconCode(int code) {
    switch (code) {
    case 135: return {TRAVO_STATES::disconnect, "StatusItemManager: showStatusBarIcon: Disconnected"};
    case 140: return {TRAVO_STATES::connected, "StatusItemManager: showStatusBarIcon: Active"};
    case 141: return {TRAVO_STATES::waiting, "StatusItemManager: showStatusBarIcon: waiting"};
    case 32513: return {TRAVO_STATES::error, "StatusItemManager: showStatusBarIcon: Error State"};
    case 32515: return {TRAVO_STATES::warning, "StatusItemManager: showStatusBarIcon: warning"};
    // Any other code, such as 0, is logged as not handled and shows the waiting state.
    default: return {TRAVO_STATES::waiting, "StatusItemManager: showStatusBarIcon: Not handled"};
    }
}

namespace {

StatusDisplay row(const char* image, bool enabled, const char* title, const char* line, bool notice = false) {
    StatusDisplay d;
    d.image = image;
    d.connectEnabled = enabled;
    d.connectTitle = title;
    d.line = line;
    d.lineIsNotice = notice;
    return d;
}

StatusDisplay invalidRow() {
    // This is the only place that sets prepareReinstall to true.
    StatusDisplay d = row(StatusImageName::red_error, false, MenuItemTitle::Invalid, ".invalid");
    d.prepareReinstall = true;
    return d;
}

}  // namespace

StatusDisplay statusDisplayFor(int tunnelStatus, TRAVO_STATES state, bool signedIn) {
    using S = NEVPNStatus;
    StatusDisplay d;
    switch (tunnelStatus) {
    case static_cast<int>(S::Invalid):
        d = invalidRow();
        break;
    case static_cast<int>(S::Disconnected):
        d = row(StatusImageName::Disconnected, true, MenuItemTitle::Connect, "Disconnected");
        break;
    case static_cast<int>(S::Connecting):
        d = row(StatusImageName::waiting, false, MenuItemTitle::Connecting, "Connecting");
        break;
    case static_cast<int>(S::Connected):
        // While connected, the connected and waiting states show the active image; error shows the
        // invalid row; disconnect and warning show the warning image.
        if (state == TRAVO_STATES::connected || state == TRAVO_STATES::waiting) {
            d = row(StatusImageName::Active, true, MenuItemTitle::Disconnect, ".connected, .connected");
        } else if (state == TRAVO_STATES::error) {
            d = invalidRow();
        } else {
            d = row(StatusImageName::warning, true, MenuItemTitle::Disconnect, ".connected, .warning");
        }
        break;
    case static_cast<int>(S::Reasserting):
        if (state == TRAVO_STATES::error) {
            d = invalidRow();
        } else {
            d = row(StatusImageName::warning, false, MenuItemTitle::Reasserting, ".invalid");
            // The notification is silent and has alertAsNeeded off, so a declined permission shows
            // no alert.
            d.notification = UserMessage{kClientNotificationTitle, "Reconnecting to Service Gateway", false, false};
        }
        break;
    case static_cast<int>(S::Disconnecting):
        d = row(StatusImageName::waiting, false, MenuItemTitle::Disconnecting, "Disconnecting");
        break;
    default:
        // Unknown tunnel statuses log at NOTICE unless the agent reports an error.
        d = state == TRAVO_STATES::error ? invalidRow()
                                         : row(StatusImageName::warning, false, MenuItemTitle::Invalid, ".invalid", true);
        break;
    }
    if (signedIn) {
        d.loginTitle = MenuItemTitle::Logout;
        d.dropSetupWindow = true;
    } else {
        // Signing out disables the connect item after the switch, so Disconnected while signed out
        // still reads "Connect" but cannot be clicked.
        d.connectEnabled = false;
        d.loginTitle = MenuItemTitle::Login;
    }
    return d;
}

AgentEventReaction reactionTo(AgentEvent event, bool signedIn) {
    AgentEventReaction r;
    switch (event) {
    case AgentEvent::gatewayUnreachable:
        // Both flags are set, so this notification plays a sound and falls back to an alert when
        // permission is declined.
        r.notification = UserMessage{"Service Gateway Unreachable",
                                     "Please check your network connection. Try to reconnect again.", true, true};
        r.stopTunnel = true;
        break;
    case AgentEvent::driverError:
        r.alert = UserMessage{"Service Gateway Unreachable",
                              std::string("The Velmora driver was not fully initialized or conflicts with another "
                                          "installed driver. Please reboot your machine. If necessary re-run the "
                                          "Velmora Skyvane Exchange installer after rebooting. For additional help, "
                                          "please contact Velmora Support at ") +
                                  kSupportEmail + ".",
                              false, false};
        r.stopTunnel = true;
        break;
    case AgentEvent::travoDisconnect:
        r.notification = UserMessage{kClientNotificationTitle, "Disconnected", true, true};
        r.stopTunnel = true;
        r.stopPollTimer = true;
        break;
    case AgentEvent::authorizationRevoked:
        r.stopTunnel = true;
        // A revocation while signed out only stops the tunnel, with no alert and no login window.
        if (signedIn) {
            r.alert = UserMessage{"Session Expired", "Your session has expired.  You will be logged out.", false, false};
            r.showLoginWindow = true;
        }
        break;
    }
    return r;
}
