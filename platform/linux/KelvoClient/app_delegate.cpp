#include "app_delegate.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include <utility>

#include "app_notification_center.h"
#include "auth_manager.h"
#include "auth_manager_session.h"
#include "authentication_defaults.h"
#include "linux/app_system_log.h"
#include "linux/freedesktop_notifications.h"
#include "log_level_control.h"
#include "pending_termination.h"
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"
#include "platform/linux/KelvoClient/Source Files/global_app.h"
#include "qt_tray_run_loop.h"
#include "status_item_manager.h"
#include "user_notifications.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"
#include "window_factory.h"

namespace {

AppDelegate* gDelegate = nullptr;

KelvoClient::AuthManager* currentAuthManager() { return gDelegate ? gDelegate->authManager() : nullptr; }

// The delegate's push manager at each use (it is made after the status item and the agent link).
class DelegateNotifier : public IUserNotifier {
public:
    void postUserNotification(const std::string& title, const std::string& body, bool sound, bool alertAsNeeded) override {
        if (auto push = gDelegate ? gDelegate->userNotifier() : nullptr)
            push->postUserNotification(title, body, sound, alertAsNeeded);
    }
};

class TunnelStatusSource : public IVpnStatusSource {
public:
    std::string connectionStatusString() override { return VPNConfigurationService::shared().connectionStatusString(); }
};

class TrayTunnelControl : public ITrayTunnelControl {
public:
    void startClientIPC() override { TrayManager::sharedInstance().startClientIPC(); }
    void sendTravoConnect() override { TrayManager::sharedInstance().sendTravoConnect(); }
    bool shouldUpdateTravoLogLevel() override { return TrayManager::sharedInstance().shouldUpdateTravoLogLevel(); }
    std::optional<std::string> getUserSetLogLevel() override { return TrayManager::sharedInstance().getUserSetLogLevel(); }
};

}  // namespace

AppDelegate::AppDelegate(std::function<void()> quit, QObject* parent)
    : QObject(parent), termination_(std::make_shared<PendingTermination>(std::move(quit))) {
    gDelegate = this;
}

AppDelegate::~AppDelegate() {
    releaseSharedObjects();
    if (gDelegate == this) gDelegate = nullptr;
}

void AppDelegate::releaseSharedObjects() {
    if (released_) return;
    released_ = true;
    // The gateway waits call into the agent bridge and log from the global queue: they end first.
    if (statusItemManager_) statusItemManager_->endGatewayWaits();
    // Open windows and alerts (each deleted when it closes) hold the status item, and the sign-in
    // page must go before its profile: deleted now, not left to the end of the process.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->testAttribute(Qt::WA_DeleteOnClose)) windows.append(window);
    for (const QPointer<QWidget>& window : windows) delete window.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The agent bridge's thread and timer stop; it lets go of the status item and the run loop.
    TrayManager::releaseSharedPlatform();
    // Work queued for the event loop that has ended never runs; it holds the status item too.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);

    if (authManager_) {
        authManager_ = nullptr;
        KelvoClient::AuthManager::releaseShared();
    }
    notifications_.reset();
    if (statusItemManager_) {
        VPNConfigurationService& vpn = VPNConfigurationService::shared();
        vpn.setApplicationTermination(nullptr);
        vpn.setStatusItem(nullptr);
        vpn.setTrayControl(nullptr);
        std::weak_ptr<StatusItemManager> statusItem = std::exchange(statusItemManager_, nullptr);
        if (!statusItem.expired())
            LogWrapper::LOG4VM_ERROR("AppDelegate: the status item is still held after the release");
    }
    VPNConfigurationService::releaseShared();
    AppNotificationCenter::releaseDefaultCenter();
}

AppDelegate* AppDelegate::sharedInstance() { return gDelegate; }

std::shared_ptr<IStatusItemActions> AppDelegate::statusItemActions() const { return statusItemManager_; }

std::shared_ptr<PushManager> AppDelegate::pushManager() const {
    return notifications_ ? notifications_->pushManager : nullptr;
}

std::shared_ptr<IUserNotifier> AppDelegate::userNotifier() const { return pushManager(); }

void AppDelegate::applicationDidFinishLaunching() {
    // The status item observes the tunnel control, so that is made first; its activation request
    // is queued and submitted from the event loop.
    VPNConfigurationService& vpn = VPNConfigurationService::shared();
    auto auth = std::make_shared<AuthManagerSession>(currentAuthManager);
    auto notifier = std::make_shared<DelegateNotifier>();
    StatusItemManager::Environment statusEnvironment;
    statusEnvironment.vpnManager = &vpn;
    statusEnvironment.authManager = auth;
    statusEnvironment.pushManager = notifier;
    AppWindowFactory::Environment windows;
    windows.authManager = auth;
    windows.defaults = authenticationDefaults;
    windows.statusItem = [] { return gDelegate ? gDelegate->statusItemActions() : nullptr; };
    windows.logLevels = trayManagerLogLevels;
    statusEnvironment.windows = std::make_shared<AppWindowFactory>(std::move(windows));
    statusEnvironment.readStatus = [] { return TrayManager::sharedInstance().readStatus(); };
    statusItemManager_ = std::make_shared<StatusItemManager>(std::move(statusEnvironment));
    statusItemManager_->awakeFromNib();
    connect(statusItemManager_.get(), &StatusItemManager::quitRequested, this, &AppDelegate::applicationShouldTerminate);

    TrayManager::setSharedPlatform({statusItemManager_, notifier, std::make_shared<TunnelStatusSource>(),
                                    std::make_shared<QtTrayRunLoop>(this)});
    TrayManager::sharedInstance();

    vpn.setTrayControl(std::make_shared<TrayTunnelControl>());
    vpn.setStatusItem(statusItemManager_);
    vpn.setApplicationTermination(termination_);

    writeAppSystemLog("AppDelegate:applicationDidFinishLaunching: ");
    notifications_ = std::make_unique<UserNotifications>(std::make_shared<FreedesktopNotifications>(), statusItemManager_);

    authManager_ = &KelvoClient::AuthManager::shared();
    // The sign-in manager's application-wide names go out through the one notification center.
    connect(authManager_, &KelvoClient::AuthManager::notificationPosted, this,
            [](const QString& name) { AppNotificationCenter::defaultCenter().post(name); });

    GlobalApp::initGlobalLog();
}

void AppDelegate::applicationShouldTerminate() {
    if (termination_->started()) return;
    writeAppSystemLog("AppDelegate:applicationShouldTerminate");
    termination_->start(authManager_ ? std::make_shared<AuthManagerSession>(currentAuthManager) : nullptr,
                        [](std::function<void()> stopped) { VPNConfigurationService::shared().stopTunnel(std::move(stopped)); });
    VPNConfigurationService::shared().deactivateSystemExtension();
}

void AppDelegate::terminateAndWait() {
    applicationShouldTerminate();
    // Not a QEventLoop: one would run now, but a further quit (the session manager's "die" during
    // the sign-out) would end it, and each one started after it at once.
    while (!termination_->finished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
