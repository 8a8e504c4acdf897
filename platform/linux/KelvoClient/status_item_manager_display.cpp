// StatusItemManager: the agent's state and the tunnel's status on the icon and the menu, the
// agent's events and the sign-in observers.
#include <QAction>
#include <QCoreApplication>

#include "linux/app_system_log.h"
#include "platform/linux/SkyvaneExtension/net_monitor.h"
#include "status_item_manager.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

// Any thread: the code is only carried to the GUI thread, and the call returns without waiting for
// the redraw.
void StatusItemManager::updateTravoState(int code) {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: updateTravoState: " + std::to_string(code));
    onMain([this, code] { showStatusBarIcon(code); });
}

// Only the state of the mapped code is kept in travoStatus_. The whole display is then recomputed
// from it together with the tunnel's status, so the icon and the menu reflect both values.
void StatusItemManager::showStatusBarIcon(int code) {
    IconCodeState selected = travoStateForIconCode(code);
    travoStatus_ = selected.state;
    LogWrapper::LOG4VM_DEBUG(selected.logText);
    updateStatusMenu();
}

void StatusItemManager::updateStatusMenu() {
    // With no configuration service or no tunnel, the icon, the menu items and tunnelStatus_ all
    // keep their previous values.
    if (!env_.vpnManager || !env_.vpnManager->tunnel()) return;
    const auto& tunnel = *env_.vpnManager->tunnel();
    std::string statusText = describeVPNStatus(static_cast<int>(tunnel.connection->status()));
    bool enabled = tunnel.profile.enabled;
    // Cached for systemSleep and wakeUpProcedure, which compare it with Connected instead of
    // asking the tunnel again.
    tunnelStatus_ = static_cast<int>(tunnel.connection->status());
    LogWrapper::LOG4VM_NOTICE("StatusItemManager: updateStatusMenu: " + statusText + ", travoStatus:" +
                              travoStateName(travoStatus_) + ", isEnabled:" + (enabled ? "true" : "false"));
    // This only logs. The image chosen below comes from statusDisplayFor, which is not given
    // reachability.
    if (travoStatus_ == TRAVO_STATES::connected && reachability_ && !reachability_->isNetworkReachable())
        LogWrapper::LOG4VM_NOTICE("StatusItemManager: updateStatusMenu: set icon to IDI_SKYVANE_WAITING");

    bool signedIn = isSignedIn();
    // This one result decides the image, the connect item's state and title, the reinstall, the
    // notification, the log line, the login title and whether the setup window is forgotten. The
    // steps below only apply it.
    StatusDisplay display = statusDisplayFor(tunnelStatus_, travoStatus_, signedIn);
    setStatusImage(display.image);
    // The items are QPointers and may be absent before awakeFromNib or after they are destroyed,
    // so each one is checked before use.
    if (connectStatusMenuItem_) {
        connectStatusMenuItem_->setEnabled(display.connectEnabled);
        connectStatusMenuItem_->setText(tr(display.connectTitle.c_str()));
    }
    // Acts at most once per installation, because it clears extensionInstalledFlag_ first; later
    // updates that ask for it do nothing until the flag is set again.
    if (display.prepareReinstall) prepareToReinstallNetworkExtension();
    if (display.notification) post(*display.notification);
    std::string line = "StatusItemManager: updateStatusMenu: " + display.line;
    if (display.lineIsNotice) {
        LogWrapper::LOG4VM_NOTICE(line);
    } else {
        LogWrapper::LOG4VM_DEBUG(line);
    }
    LogWrapper::LOG4VM_INFO(signedIn ? "StatusItemManager: updateStatusMenu: isAuthenticated"
                                     : "StatusItemManager: updateStatusMenu: !isAuthenticated");
    if (loginMenuItem_) loginMenuItem_->setText(QString::fromUtf8(display.loginTitle.c_str()));
    // This only forgets the pointer; the window itself is neither closed nor deleted here.
    if (display.dropSetupWindow) setupWindowController_ = nullptr;
}

void StatusItemManager::prepareToReinstallNetworkExtension() {
    // Clearing the flag before telling the service keeps repeated status updates from marking it
    // uninstalled more than once.
    if (!extensionInstalledFlag_) return;
    extensionInstalledFlag_ = false;
    LogWrapper::LOG4VM_INFO("StatusItemManager: prepareToReinstallNetworkExtension: ");
    if (env_.vpnManager) env_.vpnManager->setInstalled(false);
}

void StatusItemManager::setDisconnected() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: setDisconnected:");
    onMain([this] {
        // Only the title changes. The enabled state and the icon wait for the next
        // updateStatusMenu.
        if (connectStatusMenuItem_) connectStatusMenuItem_->setText(tr(MenuItemTitle::Connect));
    });
}

void StatusItemManager::post(UserMessage message) {
    // Without a notifier, the message is dropped silently.
    if (env_.pushManager)
        env_.pushManager->postUserNotification(message.title, message.text, message.sound, message.alertAsNeeded);
}

// The reactions to the agent's events, on the GUI thread.
void StatusItemManager::react(AgentEvent event) {
    // The reaction depends on the event and on whether the user is signed in. Its steps run in a
    // fixed order: notification, alert, tunnel stop, then poll timer stop.
    AgentEventReaction reaction = reactionTo(event, isSignedIn());
    if (reaction.notification) post(*reaction.notification);
    // displayAlert only queues the alert, so the tunnel and the poll timer are stopped before the
    // user answers it.
    if (reaction.alert) displayAlert(reaction.alert->title, reaction.alert->text);
    if (reaction.stopTunnel) stopTunnel();
    if (reaction.stopPollTimer) stopPollTimer();
}

void StatusItemManager::handleSVSGUnreachable() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: handleSVSGUnreachable:");
    react(AgentEvent::gatewayUnreachable);
}

void StatusItemManager::handleSVSGDriverError() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: handleSVSGDriverError:");
    react(AgentEvent::driverError);
}

void StatusItemManager::handleTravoDisconnect() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: handleTravoDisconnect:");
    react(AgentEvent::travoDisconnect);
}

void StatusItemManager::userAuthorizationWasRevoked() {
    LogWrapper::LOG4VM_ERROR("StatusItemManager: userAuthorizationWasRevoked:");
    // The refused refresh that found the revocation has already marked the state: the user counts
    // as signed in here until signed out.
    const bool signedIn = env_.authManager && env_.authManager->isSignedInUntilRevoked();
    AgentEventReaction reaction = reactionTo(AgentEvent::authorizationRevoked, signedIn);
    // The tunnel is stopped at once, before any alert and even when no alert follows.
    if (reaction.stopTunnel) stopTunnel();
    if (!reaction.alert) return;
    LogWrapper::LOG4VM_ERROR("StatusItemManager: userAuthorizationWasRevoked: isAuthenticated");
    // The alert and its answer run later. The QPointer lets both skip their work if the status
    // item is destroyed in the meantime, and the message and flag are copied because reaction ends
    // with this call.
    QPointer<StatusItemManager> self(this);
    UserMessage alert = *reaction.alert;
    bool login = reaction.showLoginWindow;
    onMain([self, alert, login] {
        if (!self) return;
        // The answer itself is ignored: the log line and the login window follow either button.
        self->runAlert(alert, false, [self, login](bool) {
            if (!self) return;
            writeAppSystemLog("userAuthorizationWasRevoked: error");
            if (login) self->showLoginWindow();
        });
    });
}

void StatusItemManager::InitUserAuthorizedState() {
    LogWrapper::LOG4VM_INFO("StatusItemManager: InitUserAuthorizedState:");
    // Only the two menu items change; the icon and the connect title stay as they are until the
    // next updateStatusMenu.
    if (connectStatusMenuItem_) connectStatusMenuItem_->setEnabled(true);
    if (loginMenuItem_) loginMenuItem_->setText(MenuItemTitle::Logout);
}

void StatusItemManager::InitUserUnauthorizedState() {
    LogWrapper::LOG4VM_INFO("StatusItemManager: InitUserUnauthorizedState:");
    if (connectStatusMenuItem_) connectStatusMenuItem_->setEnabled(false);
    if (loginMenuItem_) loginMenuItem_->setText(MenuItemTitle::Login);
    // Every entry into the unauthorised state opens the login window.
    showLoginWindow();
}
