// UserNotificationCenter: the application's side of the platform's notification center; hands
// the user's responses to its delegate. UserNotificationCenterDelegate: what it hands them to.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "linux/user_notification_platform.h"

class UserNotificationCenterDelegate {
public:
    enum class Outcome { None, Dismissed, Opened };
    virtual ~UserNotificationCenterDelegate() = default;
    // Writes what the user did to standard output and calls completion last.
    Outcome handleActionWithIdentifier(const std::optional<QString>& identifier,
                                       const std::optional<QVariantMap>& userInfo,
                                       const std::function<void()>& completion);

protected:
    virtual void actionHandled(const QString& /*identifier*/, Outcome /*outcome*/) {}
};

class UserNotificationCenter {
public:
    explicit UserNotificationCenter(std::shared_ptr<IUserNotificationPlatform> platform);
    ~UserNotificationCenter();
    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

    IUserNotificationPlatform& userNotificationCenter() const { return *platform_; }
    void setDelegate(UserNotificationCenterDelegate* delegate) { delegate_ = delegate; }
    UserNotificationCenterDelegate* delegate() const { return delegate_; }
    // Removes the application's delivered notifications.
    void dismissNotifications();

private:
    std::shared_ptr<IUserNotificationPlatform> platform_;
    UserNotificationCenterDelegate* delegate_ = nullptr;
};
