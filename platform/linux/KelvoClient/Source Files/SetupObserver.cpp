/*
 * Receives notifications from the notification center and dispatches them, by status number, to
 * the ITrayMessageHandler it was built with. Synchronous deliveries run on the caller's thread.
 * Asynchronous ones are copied and run one at a time on a private serial queue, in order of
 * arrival. queueMutex binds the stopped flag to the queue pointer, so once stop has run no new job
 * can be queued, and the destructor's stop finds nothing left to end.
 */
#include "platform/linux/KelvoClient/Source Files/SetupObserver.h"

#include "utils/log.h"

static LogSource logger("SetupObserver", nullptr);

SetupObserver::SetupObserver(ITrayMessageHandler& h)
    : handler(h), queue(std::make_unique<Dispatch::SerialQueue>("com.velmora.reflection")) {}

SetupObserver::~SetupObserver() { stop(); }

// Setting stopped and moving the queue out under one lock means a concurrent async post either
// lands first and runs during the reset, or sees stopped and is dropped. A second call moves an
// empty pointer, so its reset does nothing.
void SetupObserver::stop() {
    std::unique_ptr<Dispatch::SerialQueue> ended;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopped = true;
        ended = std::move(queue);
    }
    // Outside the lock: the jobs still queued run to their end first.
    ended.reset();
}

void SetupObserver::notificationReceived(NotificationCenter* center, Notification& notification, std::string& name,
                                         bool async) {
    TLOG(logger, LL_TRACE, "SetupObserver notificationReceived: ");
    if (async) {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (stopped) {
            TLOG(logger, LL_DEBUG, "SetupObserver notificationReceived: stopped; dropped");
            return;
        }
        // The notification and name are copied because the caller's references need not outlive
        // this call. The job captures this, which stays valid because stop drains the queue before
        // the observer goes away.
        auto copy = std::make_shared<Notification>(notification);
        queue->async([this, center, copy, name]() mutable {
            try {
                doNotificationReceived(center, *copy, name);
            } catch (...) {
                // Nobody to report to; the next job runs normally.
            }
        });
        return;
    }
    // The stopped flag guards only the async path, so a synchronous post still reaches the handler
    // after stop.
    doNotificationReceived(center, notification, name);
}

void SetupObserver::doNotificationReceived(NotificationCenter*, Notification& notification, std::string&) {
    // Only the status number selects the case; center and name are not used. ID_REPORT_GWID and
    // ID_TRAY_COMMAND_DRIVER_ERROR are only logged, and any other number falls to the default
    // case.
    const long status = notification.getStatusNumber();
    TLOG(logger, LL_TRACE, "SetupObserver doNotificationReceived: ");
    TLOG(logger, LL_TRACE, "SetupObserver doNotificationReceived: status: " << status);
    switch (status) {
    case ID_UPDATE_STATUS:
        TLOG(logger, LL_DEBUG, "SetupObserver received ID_UPDATE_STATUS notification");
        handler.onUpdateStatus();
        break;
    case ID_REPORT_GWID:
        TLOG(logger, LL_DEBUG, "SetupObserver received ID_REPORT_GWID notification");
        TLOG(logger, LL_DEBUG, "gwAsObjcString: " << notification.getMessage());
        break;
    case ID_TRAY_COMMAND:
        TLOG(logger, LL_DEBUG, "SetupObserver received ID_TRAY_COMMAND notification");
        handler.decipherTrayCommand(notification.getMessage());
        break;
    case ID_DISPLAY_MESSAGE:
        TLOG(logger, LL_DEBUG, "SetupObserver received ID_DISPLAY_MESSAGE notification");
        handler.displayMessage(notification.getMessage(), notification.getTitle(), notification.getAlert());
        break;
    case ID_REPORT_CURRENT_STATE:
        TLOG(logger, LL_DEBUG, "SetupObserver received ID_REPORT_CURRENT_STATE notification");
        TLOG(logger, LL_DEBUG, "ID_REPORT_CURRENT_STATE gwState: " << notification.getState());
        handler.onUpdateState(notification.getState());
        break;
    case ID_TRAY_COMMAND_CONNECTED:
        TLOG(logger, LL_DEBUG, "SetupObserver ID_TRAY_COMMAND_CONNECTED");
        handler.handleTravoStateConnected();
        break;
    case ID_TRAY_COMMAND_DISCONNECTED:
        TLOG(logger, LL_DEBUG, "SetupObserver ID_TRAY_COMMAND_DISCONNECTED");
        handler.handleTravoStateDisconnected();
        break;
    case ID_TRAY_COMMAND_DRIVER_ERROR:
        TLOG(logger, LL_DEBUG, "SetupObserver unhandled ID_TRAY_COMMAND_DRIVER_ERROR");
        break;
    default:
        TLOG(logger, LL_DEBUG, "SetupObserver unhandled status: " << status);
        break;
    }
}
