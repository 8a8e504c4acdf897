// StatusItemManager: the application's tray icon and its menu (connect or disconnect, sign in or
// sign out, the windows), the display of the agent's state, the alerts, and sleep, wake and the
// wait for the agent's IPC link. Lives on the GUI thread; the operations marked so may be called
// from any thread.
#pragma once

#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/KelvoClient/Source Files/itray_display.h"
#include "platform/linux/KelvoClient/Source Files/iuser_notifier.h"
#include "auth_session.h"
#include "status_display.h"
#include "status_item_actions.h"
#include "utils/linux/dispatch.h"
#include "window_factory.h"

class NetMonitor;
class QAction;
class QMessageBox;
class VPNConfigurationService;

class StatusItemManager : public QObject, public ITrayDisplay, public IStatusItemActions {
    Q_OBJECT
public:
    // Notification names of the windows.
    static constexpr const char* aboutWindowClosed = "AboutWindowClosed";
    static constexpr const char* diagnosticsWindowClosed = "DiagnosticsWindowClosed";
    static constexpr const char* setupWindowClosed = "SetupWindowClosed";
    static constexpr const char* systemExtensionRequestResult = "SystemExtensionRequestResult";

    // What the status item works with; each left empty is absent.
    struct Environment {
        VPNConfigurationService* vpnManager = nullptr;
        std::shared_ptr<IAuthSession> authManager;
        std::shared_ptr<IUserNotifier> pushManager;
        std::shared_ptr<IWindowFactory> windows;
        // TrayManager.readStatus: true when a status request could be sent to the agent.
        std::function<bool()> readStatus;
        // The network path monitor; empty: one over rtnetlink.
        std::function<std::shared_ptr<NetMonitor>()> makeReachability;
        // Where logind's sleep signal is heard; none: the system bus.
        std::optional<QDBusConnection> sleepBus;
        std::chrono::milliseconds wakeDelay{30000};
        std::chrono::milliseconds gatewayPause{1000};
        std::chrono::milliseconds gatewayLimit{5000};
    };

    explicit StatusItemManager(Environment environment, QObject* parent = nullptr);
    ~StatusItemManager() override;

    // Makes the tray icon and its menu, registers the observers, starts the path monitor.
    void awakeFromNib();

    // ---- ITrayDisplay (any thread unless noted)
    void updateTravoState(int code) override;
    void updateMenu() override;
    void setDisconnected() override;
    // Any thread; the alert is shown on the GUI thread and never waited for.
    void displayAlert(const std::string& title, const std::string& text) override;
    void vpnStatusDidChange() override { updateNetworkStatus(); }
    // GUI thread.
    void handleUpdateAuthConfigurationData() override;
    void handleSVSGUnreachable() override;
    void handleTravoDisconnect() override;
    void handleSVSGDriverError() override;

    // ---- IStatusItemActions: completion on the GUI thread.
    void waitForGateway(bool wake, std::function<void(bool found)> completion) override;
    // Ends the gateway waits under way (their completions never run) and refuses later ones;
    // returns once none of them runs. The destructor does it too.
    void endGatewayWaits();

    // ---- menu actions and windows (GUI thread)
    void showAbout();
    void showDiagnostics();
    void showLoginWindow();
    void loginLogoutAction();
    void connectDisconnect();
    void sendMessageToTunnel();
    void menuNeedsUpdate();

    // ---- display (GUI thread)
    void showStatusBarIcon(int code);
    void updateStatusMenu();
    void refreshMenu();
    // Any thread.
    void updateNetworkStatus();

    // ---- observers (GUI thread)
    void InitUserAuthorizedState();
    void InitUserUnauthorizedState();
    void userAuthorizationWasRevoked();
    void systemSleep();
    void wakeUpProcedure();

    // For tests and the program.
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* menu() const { return menu_.get(); }
    QAction* connectStatusMenuItem() const { return connectStatusMenuItem_; }
    QAction* loginMenuItem() const { return loginMenuItem_; }
    TRAVO_STATES travoStatus() const { return travoStatus_; }
    int tunnelStatus() const { return tunnelStatus_; }
    // The asset name of the image the icon shows.
    const std::string& statusImage() const { return statusImage_; }
    bool extensionInstalledFlag() const { return extensionInstalledFlag_; }
    bool callingWake() const { return callingWake_; }
    QWidget* setupWindowController() const { return setupWindowController_; }
    QWidget* aboutBoxWindowController() const { return aboutBoxWindowController_; }
    QWidget* diagnosticsWindowController() const { return diagnosticsWindowController_; }

signals:
    // The menu's quit item.
    void quitRequested();

private:
    void configureStatusItem();
    void buildMenu();
    void logoutAction();
    void installProfile();
    void prepareToReinstallNetworkExtension();
    void setStatusImage(const std::string& name);
    bool isSignedIn() const;
    void stopPollTimer();
    void stopTunnel();
    void post(UserMessage message);
    void react(AgentEvent event);
    void showWindow(QPointer<QWidget>& field, const char* identifier, bool centre);
    // A plain-text modal alert on the GUI thread; done runs after it was answered.
    void runAlert(const UserMessage& message, bool applicationIcon, std::function<void(bool firstButton)> done);
    void onMain(std::function<void()> work);

    Environment env_;
    std::unique_ptr<QMenu> menu_;
    QPointer<QAction> connectStatusMenuItem_;
    QPointer<QAction> loginMenuItem_;
    QSystemTrayIcon* statusItem_ = nullptr;
    std::string statusImage_;
    int tunnelStatus_ = 0;
    QPointer<QWidget> setupWindowController_;
    QPointer<QWidget> aboutBoxWindowController_;
    QPointer<QWidget> diagnosticsWindowController_;
    bool extensionInstalledFlag_ = false;
    TRAVO_STATES travoStatus_ = TRAVO_STATES::waiting;
    std::shared_ptr<NetMonitor> reachability_;
    bool callingWake_ = false;
    // Destroyed first: the waits end before anything else of the status item goes.
    Dispatch::WorkGroup gatewayWaits_;
};
