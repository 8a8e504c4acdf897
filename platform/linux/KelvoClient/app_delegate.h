// AppDelegate: the application's start-up (status item, agent link, tunnel control,
// notifications, sign-in manager, file log) and its quit, held open until the user is signed out.
// One instance, made by the program on the GUI thread after the QApplication.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/linux/KelvoClient/Source Files/iuser_notifier.h"
#include "status_item_actions.h"

class PendingTermination;
class PushManager;
class StatusItemManager;
struct UserNotifications;
class VPNConfigurationService;
namespace KelvoClient { class AuthManager; }

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // quit ends the event loop (the program's QApplication::quit).
    explicit AppDelegate(std::function<void()> quit, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The one delegate; null before it is made and after it is gone.
    static AppDelegate* sharedInstance();

    // Start-up in order: status item, TrayManager, tunnel control with its queued activation,
    // notifications, AuthManager.shared, the file log.
    void applicationDidFinishLaunching();
    // Signs out and deactivates the agent; the program ends once the sign-out has ended (at once
    // before the launch steps have made the sign-in manager).
    void applicationShouldTerminate();
    // The same, returning only once the sign-out has ended (within its time-outs), the GUI
    // thread's events served meanwhile: for the end of the event loop, whatever ended it (the
    // session manager's "die" among them).
    void terminateAndWait();
    // After the event loop, while the QApplication still exists: deletes the windows and alerts
    // still open, drops the work queued for the event loop, and releases each process-wide object
    // that is or holds a Qt object (the agent bridge's platform objects, the sign-in manager, the
    // user notifications, the status item, the tunnel control, the notification center). Once
    // only; the destructor does it too.
    void releaseSharedObjects();

    KelvoClient::AuthManager* authManager() const { return authManager_; }
    std::shared_ptr<StatusItemManager> statusItemManager() const { return statusItemManager_; }
    std::shared_ptr<StatusItemManager> getStatusItemManager() const { return statusItemManager_; }
    std::shared_ptr<PushManager> pushManager() const;
    // The same, as the sign-in manager looks them up.
    std::shared_ptr<IStatusItemActions> statusItemActions() const;
    std::shared_ptr<IUserNotifier> userNotifier() const;

private:
    std::shared_ptr<StatusItemManager> statusItemManager_;
    std::unique_ptr<UserNotifications> notifications_;
    KelvoClient::AuthManager* authManager_ = nullptr;
    std::shared_ptr<PendingTermination> termination_;
    bool released_ = false;
};
