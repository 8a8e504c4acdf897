// The user-notification center over org.freedesktop.Notifications (QtDBus). Permission is
// granted while a notification server owns the name. A request is sent as Notify after its
// delay; a later request of the same identifier replaces the one still waiting, and replaces a
// shown one through replaces_id (while a Notify is unanswered the next one waits for its id).
// A category's actions go with the notifications that name it, "default" with all; the server's
// ActionInvoked and user-dismissal NotificationClosed become responses, taken only from the
// name's owner and only for notifications sent here.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>

#include "linux/user_notification_platform.h"

class FreedesktopNotifications : public QObject, public IUserNotificationPlatform {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kAppName = "KelvoClient";
    static constexpr uint kDismissedByUser = 2;  // NotificationClosed reason

    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    void getAuthorizationStatus(StatusCompletion completion) override;
    void requestAuthorization(GrantCompletion completion) override;
    void add(UserNotificationRequest request, AddCompletion completion) override;
    void setCategories(std::vector<UserNotificationCategory> categories) override;
    void removeAllDelivered() override;
    void setResponseHandler(ResponseHandler handler) override { responseHandler_ = std::move(handler); }

signals:
    // A response's handler called its completion.
    void responseCompleted(uint id, const QString& action);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Waiting {
        UserNotificationRequest request;
        AddCompletion completion;
    };
    struct Slot {
        std::optional<Waiting> waiting;
        QTimer timer;
        bool inFlight = false;
        uint shownId = 0;
    };
    struct Shown {
        QString identifier;
        QString category;
        QVariantMap userInfo;
    };

    // Whether a server owns the name; none with the error text when the bus did not answer.
    void serverPresent(std::function<void(std::optional<bool> owned, QString error)> completion);
    void due(const QString& identifier);
    void respond(uint id, const QString& action);

    QDBusConnection bus_;
    std::map<QString, std::unique_ptr<Slot>> slots_;
    std::map<uint, Shown> shown_;
    std::map<QString, UserNotificationCategory> categories_;
    ResponseHandler responseHandler_;
};
