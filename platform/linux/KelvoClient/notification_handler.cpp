/*
 * Makes the handler the notification center's delegate and registers the upgrade prompt's category
 * with its two actions. The center reports each response to actionHandled, which re-emits it as
 * responseHandled.
 */
#include "notification_handler.h"

NotificationHandler::NotificationHandler(UserNotificationCenter& notificationCenter, QObject* parent)
    : QObject(parent), center_(notificationCenter) {
    center_.setDelegate(this);
    registerNotificationCategories();
}

NotificationHandler::~NotificationHandler() {
    // The slot is cleared only if it still points here, so a delegate installed later keeps its
    // place.
    if (center_.delegate() == this)
        center_.setDelegate(nullptr);
}

void NotificationHandler::registerNotificationCategories() {
    UserNotificationCategory category{QString::fromLatin1(kAskToUpgradeCategory),
                                      {{QString::fromLatin1(kUpgradeAction), tr("Update"), true},
                                       {QString::fromLatin1(kCancelAction), tr("Not Now"), false}}};
    center_.userNotificationCenter().setCategories({category});
}
