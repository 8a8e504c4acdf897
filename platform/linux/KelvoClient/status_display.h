// What the status item shows for a tunnel status, an agent state and the sign-in state, and how
// the application answers the agent's events: plain values, decided without any widget.
#pragma once

#include <optional>
#include <string>

// The agent state shown by the status item.
enum class TRAVO_STATES : int { disconnect = 0, connected = 1, waiting = 2, warning = 3, error = 4 };

// None outside 0..4.
std::optional<TRAVO_STATES> travoStateFromRaw(int raw);
// The case name ("disconnect", "connected", ...).
const char* travoStateName(TRAVO_STATES state);

// The state a TrayIconId code selects, with the line written for it; unknown codes give waiting.
struct IconCodeState {
    TRAVO_STATES state;
    const char* logText;
};
IconCodeState travoStateForIconCode(int code);

// The status item's images, by asset name.
namespace StatusImageName {
inline constexpr const char* Disconnected = "Disconnected";
inline constexpr const char* waiting = "waiting";
inline constexpr const char* warning = "warning";
inline constexpr const char* red_error = "red_error";
inline constexpr const char* Active = "Active";
}  // namespace StatusImageName

// The titles code gives the connect item and the login item.
namespace MenuItemTitle {
inline constexpr const char* Connect = "Connect";
inline constexpr const char* Disconnect = "Disconnect";
inline constexpr const char* Connecting = "Connecting";
inline constexpr const char* Disconnecting = "Disconnecting";
inline constexpr const char* Reasserting = "Reasserting";
inline constexpr const char* Invalid = "Invalid";
inline constexpr const char* InstallingProfile = "Installing Profile";
inline constexpr const char* Login = "Login...";
inline constexpr const char* Logout = "Logout";
}  // namespace MenuItemTitle

inline constexpr const char* kClientNotificationTitle = "Velmora Skyvane Exchange Client";
inline constexpr const char* kSupportEmail = "support@velmora.com";

// A user notification (PushManager) or a modal alert.
struct UserMessage {
    std::string title;
    std::string text;
    bool sound = false;
    bool alertAsNeeded = false;
    bool operator==(const UserMessage&) const = default;
};

// The display for one (tunnel status, agent state, signed in).
struct StatusDisplay {
    std::string image;
    bool connectEnabled = false;
    std::string connectTitle;
    std::string loginTitle;
    // Clear the installed flag so the next profile installation makes the profile again.
    bool prepareReinstall = false;
    // Posted on every display update while the tunnel reasserts.
    std::optional<UserMessage> notification;
    // Signed in: the setup window is let go.
    bool dropSetupWindow = false;
    // The line written after "StatusItemManager: updateStatusMenu: ", at NOTICE or DEBUG.
    std::string line;
    bool lineIsNotice = false;
};
StatusDisplay statusDisplayFor(int tunnelStatus, TRAVO_STATES state, bool signedIn);

// The agent's events (tray commands) and the revocation of the user's authorisation.
enum class AgentEvent { gatewayUnreachable, driverError, travoDisconnect, authorizationRevoked };

struct AgentEventReaction {
    std::optional<UserMessage> notification;
    // displayAlert's alert (with the application icon) or, after a revocation, the session alert.
    std::optional<UserMessage> alert;
    bool stopTunnel = false;
    bool stopPollTimer = false;
    // After the alert was answered.
    bool showLoginWindow = false;
};
AgentEventReaction reactionTo(AgentEvent event, bool signedIn);
