// SetupObserver: routes the agent link's "TTRAY_MESSAGE" notifications, by status number, to the
// bridge; asynchronous posts run one at a time on its serial queue "com.velmora.reflection".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utils/linux/dispatch.h"
#include "utils/linux/notification_center.h"

// The status numbers of "TTRAY_MESSAGE" notifications.
enum TrayNotificationId : long {
    ID_TRAY_COMMAND_CONNECTED = 3801,
    ID_TRAY_COMMAND_DISCONNECTED = 3802,
    ID_TRAY_COMMAND_DRIVER_ERROR = 3803,
    ID_UPDATE_STATUS = 32777,
    ID_REPORT_GWID = 32788,
    ID_TRAY_COMMAND = 32791,
    ID_DISPLAY_MESSAGE = 32792,
    ID_REPORT_CURRENT_STATE = 32793,
};

inline constexpr const char* TTRAY_MESSAGE = "TTRAY_MESSAGE";

// What the observer calls (the bridge, TrayManager).
class ITrayMessageHandler {
public:
    virtual ~ITrayMessageHandler() = default;
    virtual void onUpdateStatus() = 0;
    virtual void onUpdateState(int state) = 0;
    virtual void decipherTrayCommand(const std::string& command) = 0;
    virtual void displayMessage(const std::string& message, const std::string& title, bool alert) = 0;
    virtual void handleTravoStateConnected() = 0;
    virtual void handleTravoStateDisconnected() = 0;
};

class SetupObserver : public NotificationObserver {
public:
    explicit SetupObserver(ITrayMessageHandler& handler);
    // Runs the jobs already queued, then ends the queue.
    ~SetupObserver() override;
    // The same, before the handler lets go of what it calls: on return no job runs any more, and
    // later asynchronous posts are dropped.
    void stop();

    void notificationReceived(NotificationCenter* center, Notification& notification, std::string& name,
                              bool async) override;
    void doNotificationReceived(NotificationCenter* center, Notification& notification, std::string& name);

private:
    ITrayMessageHandler& handler;
    std::mutex queueMutex; // guards queue and stopped
    std::unique_ptr<Dispatch::SerialQueue> queue;
    bool stopped = false;
};
