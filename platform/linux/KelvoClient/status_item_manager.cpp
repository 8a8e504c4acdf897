/*
 * Drives the tray icon: it builds the menu, keeps the icon and menu items in step with the tunnel
 * and sign-in state, and runs the connect, login/logout, profile install and window actions.
 * Dependencies arrive in an Environment whose members may be null, and the shown code checks each
 * one before using it. awakeFromNib must be called once to create the tray icon, start
 * reachability monitoring and subscribe to tunnel, sign-in, window-closed and sleep/wake signals.
 * Results from asynchronous services are queued back to the GUI thread and guarded by a QPointer,
 * so they are dropped once the manager is gone.
 */
#include "status_item_manager.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include "app_notification_center.h"
#include "account_documents.h"
#include "linux/app_system_log.h"
#include "linux/login_sleep_monitor.h"
#include "platform/linux/SkyvaneExtension/net_monitor.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

// The images live in this static library: register them before the first use.
static void initResources() { Q_INIT_RESOURCE(kelvo_client); }

StatusItemManager::StatusItemManager(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    // Registration must happen before setStatusImage builds an icon from a resource path.
    initResources();
}

StatusItemManager::~StatusItemManager() {
    // Monitoring is stopped only if configureStatusItem created a monitor.
    if (reachability_) reachability_->stopMonitoring();
}

void StatusItemManager::onMain(std::function<void()> work) {
    // The work is always queued, even on this thread, so it runs only after the current handler
    // returns.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void StatusItemManager::awakeFromNib() {
    configureStatusItem();
    AppNotificationCenter& center = AppNotificationCenter::defaultCenter();
    if (env_.vpnManager) {
        // The status value passed with the signal is ignored here.
        connect(env_.vpnManager, &VPNConfigurationService::statusDidChange, this, [this](int) { updateNetworkStatus(); });
        connect(env_.vpnManager, &VPNConfigurationService::systemExtensionRequestResult, this,
                [this](int) { extensionInstalledFlag_ = true; });
    }
    center.addObserver(KelvoClient::Notifications::kInitUserIsAuthorized, this, [this](const QVariant&) {
        InitUserAuthorizedState();
    });
    center.addObserver(KelvoClient::Notifications::kInitUserNotAuthorized, this, [this](const QVariant&) {
        InitUserUnauthorizedState();
    });
    center.addObserver(KelvoClient::Notifications::kUserAuthorizationWasRevoked, this, [this](const QVariant&) {
        userAuthorizationWasRevoked();
    });
    // Clearing the field makes showWindow create a fresh window on the next request instead of
    // reusing the closed one.
    center.addObserver(aboutWindowClosed, this, [this](const QVariant&) { aboutBoxWindowController_ = nullptr; });
    center.addObserver(diagnosticsWindowClosed, this,
                       [this](const QVariant&) { diagnosticsWindowController_ = nullptr; });
    center.addObserver(setupWindowClosed, this, [this](const QVariant&) { setupWindowController_ = nullptr; });
    center.addObserver(systemExtensionRequestResult, this, [this](const QVariant&) { extensionInstalledFlag_ = true; });

    // With no sleepBus the monitor uses the system D-Bus; it is parented to this object, so it
    // lives as long as the manager.
    auto* sleep = new LoginSleepMonitor(env_.sleepBus ? *env_.sleepBus : QDBusConnection::systemBus(), this);
    connect(sleep, &LoginSleepMonitor::willSleep, this, [this] {
        LogWrapper::LOG4VM_ERROR("StatusItemManager: systemSleep:");
        systemSleep();
    });
    connect(sleep, &LoginSleepMonitor::didWake, this, [this] {
        LogWrapper::LOG4VM_ERROR("StatusItemManager: didWakeNotification:");
        wakeUpProcedure();
    });
}

// ---- status item and menu

void StatusItemManager::buildMenu() {
    menu_ = std::make_unique<QMenu>();
    // The connect and login actions are kept so the menu refresh can retitle and enable them; the
    // object names let the items be found with findChild.
    connectStatusMenuItem_ = menu_->addAction(tr(MenuItemTitle::Connect), this, [this] { connectDisconnect(); });
    connectStatusMenuItem_->setObjectName("connectStatusMenuItem");
    loginMenuItem_ = menu_->addAction(QString::fromUtf8(MenuItemTitle::Login), this, [this] { loginLogoutAction(); });
    loginMenuItem_->setObjectName("loginMenuItem");
    menu_->addSeparator();
    menu_->addAction(tr("Diagnostics..."), this, [this] { showDiagnostics(); })->setObjectName("diagnosticsMenuItem");
    menu_->addAction(tr("About Kelvo Client"), this, [this] { showAbout(); })->setObjectName("aboutMenuItem");
    menu_->addAction(tr("Send Test Message"), this, [this] { sendMessageToTunnel(); })->setObjectName("testMessageMenuItem");
    menu_->addSeparator();
    menu_->addAction(tr("Quit Kelvo Client"), this, [this] { emit quitRequested(); })->setObjectName("quitMenuItem");
    // Each opening of the menu checks the profile and refreshes the items, so the menu never shows
    // stale state.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        LogWrapper::LOG4VM_DEBUG("StatusItemManager: menuWillOpen: ");
        menuNeedsUpdate();
    });
}

void StatusItemManager::configureStatusItem() {
    buildMenu();
    statusItem_ = new QSystemTrayIcon(this);
    setStatusImage(StatusImageName::Disconnected);
    statusItem_->setToolTip("Velmora");
    statusItem_->setContextMenu(menu_.get());
    statusItem_->show();
    // A factory from the environment replaces the default NetMonitor; if it returns null, no
    // monitoring starts.
    reachability_ = env_.makeReachability ? env_.makeReachability() : std::make_shared<NetMonitor>();
    if (reachability_) reachability_->startMonitoring();
}

void StatusItemManager::setStatusImage(const std::string& name) {
    statusImage_ = name;
    // For example, the name "Active" loads ":/KelvoClient/Active.png"; the name is stored even
    // before the tray icon exists.
    if (statusItem_) statusItem_->setIcon(QIcon(":/KelvoClient/" + QString::fromStdString(name) + ".png"));
}

void StatusItemManager::refreshMenu() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: refreshMenu: ");
    updateStatusMenu();
}

void StatusItemManager::updateMenu() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: updateMenu: ");
    // Unlike refreshMenu, which runs at once, this defers the refresh to this object's event loop.
    onMain([this] { refreshMenu(); });
}

void StatusItemManager::menuNeedsUpdate() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: menuNeedsUpdate: ");
    const auto* tunnel = env_.vpnManager ? &env_.vpnManager->tunnel() : nullptr;
    // The install is deferred with a zero-delay timer so that the synchronous refreshMenu below
    // runs first; otherwise it would overwrite the "Installing Profile" title set by
    // installProfile.
    if (!tunnel || !*tunnel) {
        LogWrapper::LOG4VM_DEBUG("StatusItemManager: menuWillOpen: tunnel invalid. Attempt to reinstall profile");
        QTimer::singleShot(0, this, [this] { installProfile(); });
    } else {
        bool enabled = (*tunnel)->profile.enabled;
        LogWrapper::LOG4VM_DEBUG("StatusItemManager: menuWillOpen: " +
                                 describeVPNStatus(static_cast<int>((*tunnel)->connection->status())) + ", " +
                                 (enabled ? "true" : "false"));
        // A profile that exists but is disabled triggers the same reinstall.
        if (!enabled) QTimer::singleShot(0, this, [this] { installProfile(); });
    }
    refreshMenu();
}

bool StatusItemManager::isSignedIn() const { return env_.authManager && env_.authManager->isSignedIn(); }

void StatusItemManager::stopPollTimer() {
    if (env_.authManager) env_.authManager->stopPollTimer();
}

void StatusItemManager::stopTunnel() {
    if (env_.vpnManager) env_.vpnManager->stopTunnel();
}

// ---- menu actions

void StatusItemManager::connectDisconnect() {
    // Only Connected switches the action to a stop; any other status, including Connecting, starts
    // the tunnel.
    if (tunnelStatus_ == static_cast<int>(NEVPNStatus::Connected)) {
        LogWrapper::LOG4VM_NOTICE("StatusItemManager: connectDisconnect: stop tunnel");
        stopTunnel();
        stopPollTimer();
        return;
    }
    LogWrapper::LOG4VM_NOTICE("StatusItemManager: connectDisconnect: start tunnel");
    std::shared_ptr<IAuthSession> auth = env_.authManager;
    if (!auth) {
        LogWrapper::LOG4VM_ERROR("StatusItemManager: connectDisconnect: failed to start tunnel");
        displayAlert("Kelvo Client Startup Failed", "Check your network connection and try again..");
        return;
    }
    QPointer<StatusItemManager> self(this);
    // The callback may arrive on any thread, so its result moves to the application's thread;
    // capturing auth by value keeps the session alive until then.
    auth->forceRefreshAuthAndConfigOnly([self, auth](bool ok) {
        QMetaObject::invokeMethod(qApp, [self, auth, ok] {
            if (!self) return;
            if (!ok) {
                LogWrapper::LOG4VM_ERROR("StatusItemManager: connectDisconnect: failed to start tunnel");
                self->displayAlert("Kelvo Client Startup Failed", "Check your network connection and try again..");
                return;
            }
            LogWrapper::LOG4VM_ERROR("StatusItemManager: connectDisconnect: calling startTunnel");
            if (self->env_.vpnManager) self->env_.vpnManager->startTunnel();
            // The poll service starts only after a successful refresh, right after the tunnel
            // start.
            auth->startAuthPollService();
        }, Qt::QueuedConnection);
    });
}

void StatusItemManager::loginLogoutAction() {
    LogWrapper::LOG4VM_NOTICE("StatusItemManager: loginLogoutAction");
    if (isSignedIn()) {
        logoutAction();
    } else {
        showLoginWindow();
    }
}

void StatusItemManager::logoutAction() {
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Logout"), tr("Logout"), QMessageBox::NoButton);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(tr("Are you sure you want to logout?"));
    QPushButton* logout = box->addButton(tr("Logout"), QMessageBox::AcceptRole);
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    box->setObjectName("logoutConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QPointer<StatusItemManager> self(this);
    // finished fires for every way the box closes; only a click on Logout goes on, so Cancel or
    // Escape counts as cancelled.
    connect(box, &QMessageBox::finished, this, [self, box, logout](int) {
        if (!self) return;
        if (box->clickedButton() != logout) {
            LogWrapper::LOG4VM_INFO("StatusItemManager: User cancelled logout");
            return;
        }
        // The poll timer is stopped only while connected, but the tunnel stop below always runs.
        const auto& tunnel = self->env_.vpnManager ? self->env_.vpnManager->tunnel() : std::nullopt;
        if (tunnel && tunnel->connection->status() == NEVPNStatus::Connected) {
            LogWrapper::LOG4VM_INFO("StatusItemManager: logoutAction: disconnect before logout");
            self->stopPollTimer();
        }
        // Also a Connect's start still on its way: taken back, or stopped once the agent has it.
        self->stopTunnel();
        LogWrapper::LOG4VM_INFO("StatusItemManager: logoutAction: calling logout");
        std::shared_ptr<IAuthSession> auth = self->env_.authManager;
        auto refresh = [self] {
            QMetaObject::invokeMethod(qApp, [self] {
                if (self) self->refreshMenu();
            }, Qt::QueuedConnection);
        };
        if (!auth) {
            refresh();
            return;
        }
        LogWrapper::LOG4VM_DEBUG("AuthManager: logout:");
        // completeLogout runs only after logout finishes; its list is ignored, and the menu
        // refresh is queued to the application's thread.
        auth->logout([auth, refresh] { auth->completeLogout([refresh](std::vector<std::string>) { refresh(); }); });
    });
    box->open();
}

void StatusItemManager::installProfile() {
    LogWrapper::LOG4VM_INFO("StatusItemManager: installProfile:");
    // The item stays disabled until the refresh queued after the install restores it.
    if (connectStatusMenuItem_) {
        connectStatusMenuItem_->setEnabled(false);
        connectStatusMenuItem_->setText(tr(MenuItemTitle::InstallingProfile));
    }
    if (!env_.vpnManager) return;
    QPointer<StatusItemManager> self(this);
    env_.vpnManager->installProfile([self](std::optional<PlatformError> error) {
        if (!self) return;
        if (!error) {
            LogWrapper::LOG4VM_INFO("StatusItemManager: installProfile: success");
            // Only success marks the extension as installed and rechecks the network status.
            self->extensionInstalledFlag_ = true;
            self->updateNetworkStatus();
        } else {
            self->displayAlert("Installing Profile", error->localizedDescription);
        }
        // The refresh is queued whether the install succeeded or failed, so the menu always leaves
        // the "Installing Profile" state.
        QMetaObject::invokeMethod(self, [self] {
            if (self) self->refreshMenu();
        }, Qt::QueuedConnection);
    });
}

void StatusItemManager::sendMessageToTunnel() {
    if (env_.vpnManager) env_.vpnManager->sendMessageToTunnel();
}

// ---- windows

void StatusItemManager::showWindow(QPointer<QWidget>& field, const char* identifier, bool centre) {
    // An existing window is reused; a new one is made only when the field is null, and if the
    // factory returns null, nothing is shown.
    if (!field && env_.windows) {
        if (QWidget* window = env_.windows->instantiateController(identifier)) {
            field = window;
            // Centering happens only when the window is created, so a window the user moved keeps
            // its place.
            if (centre) {
                if (QScreen* screen = QGuiApplication::primaryScreen()) {
                    QRect frame = window->frameGeometry();
                    frame.moveCenter(screen->availableGeometry().center());
                    window->move(frame.topLeft());
                }
            }
            window->show();
        }
    }
    if (field) {
        field->show();
        field->raise();
        field->activateWindow();
    }
}

void StatusItemManager::showAbout() {
    writeAppSystemLog("StatusItemManager: showAbout");
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: showAbout");
    showWindow(aboutBoxWindowController_, "AboutBoxControllerID", false);
}

void StatusItemManager::showDiagnostics() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: showDiagnostics");
    showWindow(diagnosticsWindowController_, "DiagnosticsControllerID", false);
}

void StatusItemManager::showLoginWindow() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: showLoginWindow");
    // Queued so that the window appears after the current event finishes, for example after a
    // revocation alert closes.
    onMain([this] { showWindow(setupWindowController_, "LoginWindowID", true); });
}

// ---- alerts

void StatusItemManager::runAlert(const UserMessage& message, bool applicationIcon,
                                 std::function<void(bool firstButton)> done) {
    // Texts come from the agent and the server: never markup.
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(message.title),
                                QString::fromStdString(message.title), QMessageBox::NoButton);
    // Plain text keeps titles and texts from being read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString::fromStdString(message.text));
    // The informative label follows textFormat only in some styles: set it on the label itself.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    QPushButton* ok = box->addButton(applicationIcon ? QString("OK") : tr("OK"), QMessageBox::AcceptRole);
    if (applicationIcon) box->setIconPixmap(QPixmap(":/KelvoClient/about_logo.png"));
    box->setObjectName("alert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    // The box itself is the connection context; done gets true only for a click on OK, so Escape
    // gives false.
    connect(box, &QMessageBox::finished, box, [box, ok, done = std::move(done)](int) {
        if (done) done(box->clickedButton() == ok);
    });
    box->open();
}

void StatusItemManager::displayAlert(const std::string& title, const std::string& text) {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: displayAlert: " + title + ", " + text);
    UserMessage message{title, text, false, false};
    onMain([this, message] {
        // The answer is only logged, and the alert is queued to this object's thread whatever
        // thread called.
        runAlert(message, true, [](bool first) { LogWrapper::LOG4VM_DEBUG(first ? "first button" : "some other button"); });
    });
}
