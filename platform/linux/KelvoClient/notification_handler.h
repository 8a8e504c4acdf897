// NotificationHandler: registers the application's notification category
// ("com.velmora.askToUpgrade": "Update", "Not Now") and answers the user's responses.
#pragma once

#include <QObject>

#include "user_notification_center.h"

class NotificationHandler : public QObject, public UserNotificationCenterDelegate {
    Q_OBJECT
public:
    static constexpr const char* kAskToUpgradeCategory = "com.velmora.askToUpgrade";
    static constexpr const char* kUpgradeAction = "upgradeAction";
    static constexpr const char* kCancelAction = "cancelAction";

    // Becomes the center's delegate and registers the category.
    explicit NotificationHandler(UserNotificationCenter& notificationCenter, QObject* parent = nullptr);
    ~NotificationHandler() override;

    UserNotificationCenter& notificationCenter() const { return center_; }
    void registerNotificationCategories();

signals:
    void responseHandled(const QString& identifier, UserNotificationCenterDelegate::Outcome outcome);

protected:
    void actionHandled(const QString& identifier, Outcome outcome) override { emit responseHandled(identifier, outcome); }

private:
    UserNotificationCenter& center_;
};
