// The platform's user-notification center as the application uses it: permission, requests
// with an identifier (a later request of the same identifier replaces the earlier one),
// categories of actions, and the user's responses.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

struct UserNotificationAction {
    QString identifier;
    QString title;
    bool foreground = false;  // the action brings the application forward
};

struct UserNotificationCategory {
    QString identifier;
    std::vector<UserNotificationAction> actions;
};

struct UserNotificationContent {
    QString title;
    std::optional<QString> body;
    bool sound = false;                 // the default sound
    QString categoryIdentifier;         // empty: no category, no actions
    QVariantMap userInfo;
};

struct UserNotificationRequest {
    QString identifier;
    UserNotificationContent content;
    int delayMs = 0;  // shown this long after it was added
};

class IUserNotificationPlatform {
public:
    enum AuthorizationStatus : int { NotDetermined = 0, Denied = 1, Authorized = 2, Provisional = 3, Ephemeral = 4 };
    static constexpr const char* kDefaultActionIdentifier = "default";  // the notification itself was clicked
    static constexpr const char* kDismissActionIdentifier = "dismiss";  // the user closed it

    using StatusCompletion = std::function<void(int status)>;
    using GrantCompletion = std::function<void(bool granted, std::optional<QString> error)>;
    using AddCompletion = std::function<void(std::optional<QString> error)>;
    // The user's response: action identifier, the notification's user information, and the
    // completion the handler calls when done.
    using ResponseHandler =
        std::function<void(const QString& action, const QVariantMap& userInfo, std::function<void()> completion)>;

    virtual ~IUserNotificationPlatform() = default;
    // Each completion is called once, on the GUI thread, never inside the call itself.
    virtual void getAuthorizationStatus(StatusCompletion completion) = 0;
    virtual void requestAuthorization(GrantCompletion completion) = 0;
    virtual void add(UserNotificationRequest request, AddCompletion completion) = 0;
    // Replaces every earlier set.
    virtual void setCategories(std::vector<UserNotificationCategory> categories) = 0;
    virtual void removeAllDelivered() = 0;
    virtual void setResponseHandler(ResponseHandler handler) = 0;
};
