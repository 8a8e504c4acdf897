/*
 * Hands the user's responses to notifications from the platform to the delegate. The constructor
 * installs a handler on the platform that calls the delegate, or only completes the response when
 * no delegate is set, and the destructor removes it so the platform keeps no pointer to a
 * destroyed center. The delegate sorts the action identifier into dismissed, opened or neither,
 * writes it to standard output, tells actionHandled, then calls completion.
 */
#include "user_notification_center.h"

#include <QDebug>
#include <QTextStream>

namespace {

void writeOut(const QString& line) {
    QTextStream out(stdout);
    out << line << Qt::endl;
}

}  // namespace

UserNotificationCenterDelegate::Outcome UserNotificationCenterDelegate::handleActionWithIdentifier(
    const std::optional<QString>& identifier, const std::optional<QVariantMap>& userInfo,
    const std::function<void()>& completion) {
    QString info;
    // A missing userInfo prints as an invalid QVariant, so the line always has a userInfo part.
    QDebug(&info).nospace() << (userInfo ? QVariant(*userInfo) : QVariant());
    writeOut("NotificationHandler: handleActionWithIdentifier:" + identifier.value_or("nil") + ", userInfo:" + info);
    Outcome outcome = Outcome::None;
    // With no identifier, id is empty: the outcome stays None and actionHandled is still called,
    // with the empty string.
    const QString id = identifier.value_or(QString());
    if (identifier && (id == IUserNotificationPlatform::kDismissActionIdentifier || id == "cancelAction")) {
        writeOut("NotificationHandler: didReceiveNotificationResponse Notification was dismissed by user");
        outcome = Outcome::Dismissed;
    } else if (identifier && (id == IUserNotificationPlatform::kDefaultActionIdentifier || id == "upgradeAction")) {
        writeOut("NotificationHandler: didReceiveNotificationResponse App was opened from notification");
        outcome = Outcome::Opened;
    }
    actionHandled(id, outcome);
    if (completion)
        completion();
    return outcome;
}

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<IUserNotificationPlatform> platform)
    : platform_(std::move(platform)) {
    platform_->setResponseHandler(
        [this](const QString& action, const QVariantMap& userInfo, std::function<void()> completion) {
            // Without a delegate the response is still completed.
            if (delegate_)
                delegate_->handleActionWithIdentifier(action, userInfo, completion);
            else if (completion)
                completion();
        });
}

// Clears the handler, whose lambda captures this, so a response arriving after destruction reaches
// no freed center.
UserNotificationCenter::~UserNotificationCenter() { platform_->setResponseHandler(nullptr); }

void UserNotificationCenter::dismissNotifications() { platform_->removeAllDelivered(); }
