// labels: app
// The status item's display as a function of (tunnel status, agent state, signed in): every
// combination against the table, the icon codes, and the reactions to the agent's events.
#include "status_display.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace {

using T = TRAVO_STATES;
// All five agent states, so the loops below cover every state for each tunnel status.
constexpr T kStates[] = {T::disconnect, T::connected, T::waiting, T::warning, T::error};

// One expected row of the table. The three trailing flags default to false, so most rows list only
// image, enabled, title and line.
struct Row {
    const char* image;
    bool enabled;
    const char* title;
    const char* line;
    bool notice = false;
    bool reinstall = false;
    bool reconnecting = false;
};

// The row shared by tunnel status 0 and by the error state on a connected, reasserting or unknown
// tunnel; it is the only row that asks to prepare a reinstall.
const Row kInvalid{"red_error", false, "Invalid", ".invalid", false, true};

// The table, written out per tunnel status and agent state.
Row expected(int tunnel, T state) {
    // The agent state matters only for statuses 3, 4 and unknown ones. For example, status 3 with
    // a warning state gives the warning image with Disconnect enabled, while status 3 with the
    // error state gives the invalid row.
    switch (tunnel) {
    case 0: return kInvalid;
    case 1: return {"Disconnected", true, "Connect", "Disconnected"};
    case 2: return {"waiting", false, "Connecting", "Connecting"};
    case 3:
        if (state == T::connected || state == T::waiting) return {"Active", true, "Disconnect", ".connected, .connected"};
        if (state == T::error) return kInvalid;
        return {"warning", true, "Disconnect", ".connected, .warning"};
    case 4:
        if (state == T::error) return kInvalid;
        // The reasserting row is the only one marked as reconnecting, which expects the
        // reconnecting notification.
        return {"warning", false, "Reasserting", ".invalid", false, false, true};
    case 5: return {"waiting", false, "Disconnecting", "Disconnecting"};
    default:
        // Any status outside 0 to 5 (here -1, 6 and 99) falls here and shows its line as a notice
        // unless the agent is in error.
        if (state == T::error) return kInvalid;
        return {"warning", false, "Invalid", ".invalid", true};
    }
}

}  // namespace

TEST(StatusDisplay, EveryTunnelStatusAgentStateAndSignInGivesItsRow) {
    // 9 tunnel statuses times 5 states times signed in or out gives 90 combinations, each checked
    // against expected().
    for (int tunnel : {-1, 0, 1, 2, 3, 4, 5, 6, 99}) {
        for (T state : kStates) {
            for (bool signedIn : {false, true}) {
                SCOPED_TRACE(testing::Message() << "tunnel " << tunnel << " state " << travoStateName(state)
                                                << " signed in " << signedIn);
                Row row = expected(tunnel, state);
                StatusDisplay d = statusDisplayFor(tunnel, state, signedIn);
                EXPECT_EQ(d.image, row.image);
                EXPECT_EQ(d.connectTitle, row.title);
                // Signed out: the connect item is disabled whatever the table says.
                EXPECT_EQ(d.connectEnabled, row.enabled && signedIn);
                EXPECT_EQ(d.loginTitle, signedIn ? "Logout" : "Login...");
                // Being signed in both switches the login item to Logout and asks to drop the
                // setup window.
                EXPECT_EQ(d.dropSetupWindow, signedIn);
                EXPECT_EQ(d.line, row.line);
                EXPECT_EQ(d.lineIsNotice, row.notice);
                EXPECT_EQ(d.prepareReinstall, row.reinstall);
                if (row.reconnecting) {
                    ASSERT_TRUE(d.notification);
                    EXPECT_EQ(*d.notification, (UserMessage{"Velmora Skyvane Exchange Client",
                                                            "Reconnecting to Service Gateway", false, false}));
                } else {
                    EXPECT_FALSE(d.notification);
                }
            }
        }
    }
}

TEST(StatusDisplay, IconCodesSelectTheirStateAndUnknownCodesWait) {
    // Known codes map to their state and log name. Any other code, including 0, a negated known
    // code and 32514, falls back to waiting and logs "Not handled".
    const std::map<int, std::pair<T, std::string>> table = {
        {135, {T::disconnect, "Disconnected"}}, {140, {T::connected, "Active"}},
        {141, {T::waiting, "waiting"}},         {32513, {T::error, "Error State"}},
        {32515, {T::warning, "warning"}},       {0, {T::waiting, "Not handled"}},
        {-135, {T::waiting, "Not handled"}},    {32514, {T::waiting, "Not handled"}},
    };
    for (const auto& [code, want] : table) {
        IconCodeState s = travoStateForIconCode(code);
        EXPECT_EQ(s.state, want.first) << code;
        EXPECT_EQ(s.logText, "StatusItemManager: showStatusBarIcon: " + want.second) << code;
    }
    // Code 32515 on a connected tunnel is a warning with Disconnect enabled; 140 and 141 are Active.
    EXPECT_EQ(statusDisplayFor(3, travoStateForIconCode(32515).state, true).image, "warning");
    EXPECT_TRUE(statusDisplayFor(3, travoStateForIconCode(32515).state, true).connectEnabled);
    EXPECT_EQ(statusDisplayFor(3, travoStateForIconCode(140).state, true).image, "Active");
    // Code 141 gives the waiting state, which on a connected tunnel shows Active just like the
    // connected state does.
    EXPECT_EQ(statusDisplayFor(3, travoStateForIconCode(141).state, true).image, "Active");
}

TEST(StatusDisplay, RawStatesAndNames) {
    // Raw values 0 to 4 map to the state with the same number; anything outside that range gives
    // no state.
    for (int raw = 0; raw <= 4; ++raw) EXPECT_EQ(static_cast<int>(*travoStateFromRaw(raw)), raw);
    EXPECT_FALSE(travoStateFromRaw(-1));
    EXPECT_FALSE(travoStateFromRaw(5));
    EXPECT_STREQ(travoStateName(T::disconnect), "disconnect");
    EXPECT_STREQ(travoStateName(T::error), "error");
}

TEST(StatusDisplay, AgentEventsAndRevocation) {
    // For these three events the reaction is expected to be the same whether or not the user is
    // signed in.
    for (bool signedIn : {false, true}) {
        AgentEventReaction unreachable = reactionTo(AgentEvent::gatewayUnreachable, signedIn);
        EXPECT_EQ(unreachable.notification, (UserMessage{"Service Gateway Unreachable",
                                                         "Please check your network connection. Try to reconnect again.",
                                                         true, true}));
        EXPECT_FALSE(unreachable.alert);
        EXPECT_TRUE(unreachable.stopTunnel);
        EXPECT_FALSE(unreachable.stopPollTimer);

        AgentEventReaction driver = reactionTo(AgentEvent::driverError, signedIn);
        EXPECT_FALSE(driver.notification);
        ASSERT_TRUE(driver.alert);
        EXPECT_EQ(driver.alert->title, "Service Gateway Unreachable");
        // rfind from position 0 is a prefix check; the next line compares the last 23 characters,
        // the length of the expected ending.
        EXPECT_EQ(driver.alert->text.rfind("The Velmora driver was not fully initialized", 0), 0u);
        EXPECT_EQ(driver.alert->text.substr(driver.alert->text.size() - 23), "at support@velmora.com.");
        EXPECT_TRUE(driver.stopTunnel);

        AgentEventReaction disconnect = reactionTo(AgentEvent::travoDisconnect, signedIn);
        EXPECT_EQ(disconnect.notification,
                  (UserMessage{"Velmora Skyvane Exchange Client", "Disconnected", true, true}));
        EXPECT_TRUE(disconnect.stopTunnel);
        EXPECT_TRUE(disconnect.stopPollTimer);
    }
    // Revocation while signed in stops the tunnel, alerts that the session expired and brings up
    // the login window.
    AgentEventReaction revokedIn = reactionTo(AgentEvent::authorizationRevoked, true);
    EXPECT_TRUE(revokedIn.stopTunnel);
    ASSERT_TRUE(revokedIn.alert);
    EXPECT_EQ(revokedIn.alert->title, "Session Expired");
    EXPECT_EQ(revokedIn.alert->text, "Your session has expired.  You will be logged out.");
    EXPECT_TRUE(revokedIn.showLoginWindow);
    // Signed out: the tunnel stops, no alert and no login window.
    AgentEventReaction revokedOut = reactionTo(AgentEvent::authorizationRevoked, false);
    EXPECT_TRUE(revokedOut.stopTunnel);
    EXPECT_FALSE(revokedOut.alert);
    EXPECT_FALSE(revokedOut.showLoginWindow);
}
