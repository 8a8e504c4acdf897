/*
 * Builds the notification objects in dependency order: the handler is made over the center and the
 * push manager over the handler; the destructor releases them in the reverse order.
 */
#include "user_notifications.h"

UserNotifications::UserNotifications(std::shared_ptr<IUserNotificationPlatform> platform,
                                     std::shared_ptr<IStatusItemActions> statusItem)
    : center(std::make_unique<UserNotificationCenter>(std::move(platform))),
      handler(std::make_unique<NotificationHandler>(*center)),
      pushManager(std::make_shared<PushManager>(*handler)) {
    pushManager->setStatusItem(std::move(statusItem));
}

UserNotifications::~UserNotifications() {
    // The handler unregisters from the center it was made over.
    pushManager.reset();
    handler.reset();
    center.reset();
}
