// The application's user-notification objects, made together at launch: the platform's center,
// the handler of the user's responses and the push manager, whose modal alert stands in through
// the status item when notifications may not be posted. Released in the reverse order.
#pragma once

#include <memory>

#include "linux/user_notification_platform.h"
#include "notification_handler.h"
#include "push_manager.h"
#include "status_item_actions.h"
#include "user_notification_center.h"

struct UserNotifications {
    UserNotifications(std::shared_ptr<IUserNotificationPlatform> platform, std::shared_ptr<IStatusItemActions> statusItem);
    ~UserNotifications();
    UserNotifications(const UserNotifications&) = delete;
    UserNotifications& operator=(const UserNotifications&) = delete;

    std::unique_ptr<UserNotificationCenter> center;
    std::unique_ptr<NotificationHandler> handler;
    std::shared_ptr<PushManager> pushManager;
};
