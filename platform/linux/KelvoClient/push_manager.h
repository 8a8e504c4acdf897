// PushManager: the application's one user-notification operation. A post first makes sure the
// user allows notifications; without permission it can show a modal alert instead. Every post
// uses the identifier "postUserNotification", so a new one replaces the one pending or shown.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "notification_handler.h"
#include "platform/linux/KelvoClient/Source Files/iuser_notifier.h"
#include "status_item_actions.h"

class PushManager : public QObject, public IUserNotifier {
    Q_OBJECT
public:
    static constexpr const char* kRequestIdentifier = "postUserNotification";
    static constexpr int kTriggerDelayMs = 1000;
    static constexpr const char* kDeclined = "Declined";

    explicit PushManager(NotificationHandler& notificationHandler, QObject* parent = nullptr);

    // Shows the fallback alert; null: none.
    void setStatusItem(std::shared_ptr<IStatusItemActions> statusItem) { statusItem_ = std::move(statusItem); }

    // Returns at once; the result is only logged (or shown as the alert).
    void postUserNotificationWithTitle(const QString& title, const std::optional<QString>& body, bool sound,
                                       bool alertAsNeeded);
    // The agent link's entry; callable from any thread (the work moves to this object's thread).
    void postUserNotification(const std::string& title, const std::string& body, bool sound,
                              bool alertAsNeeded) override;

    // Completion with none when notifications may be posted, else "Declined".
    void requestPushNotificationsWithCompletion(std::function<void(std::optional<QString> reason)> completion);
    void hasUserBeenAskedAboutPushNotifications(std::function<void(bool)> completion);
    void arePermissionsGranted(std::function<void(bool)> completion);
    void requestNotificationPermissionsWithCompletion(std::function<void(bool)> completion);

    bool pushRegistrationComplete() const { return pushRegistrationComplete_; }

private:
    IUserNotificationPlatform& platform() const;

    bool pushRegistrationComplete_ = false;
    NotificationHandler& notificationHandler_;
    std::shared_ptr<IStatusItemActions> statusItem_;
};
