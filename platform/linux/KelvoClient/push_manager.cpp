/*
 * Posts one user notification after checking notification permission with the platform's
 * notification center, which it reaches through the NotificationHandler. postUserNotification
 * converts the strings and moves to this object's thread when called from another one.
 * postUserNotificationWithTitle then runs requestPushNotificationsWithCompletion, which chains
 * hasUserBeenAskedAboutPushNotifications, arePermissionsGranted and
 * requestNotificationPermissionsWithCompletion through asynchronous callbacks. Most of these
 * callbacks hold a QPointer and stop once this object is destroyed. On a declined result the
 * optional status item may show a modal alert instead; on success a request with a fixed
 * identifier and a one-second delay is added to the platform.
 */
#include "push_manager.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <initializer_list>

#include "linux/app_system_log.h"
#include "utils/linux/log_wrapper.h"

namespace {

const char* text(bool value) { return value ? "true" : "false"; }

void systemLog(const QString& line) { writeAppSystemLog(line.toStdString()); }

}  // namespace

PushManager::PushManager(NotificationHandler& notificationHandler, QObject* parent)
    : QObject(parent), notificationHandler_(notificationHandler) {}

IUserNotificationPlatform& PushManager::platform() const {
    return notificationHandler_.notificationCenter().userNotificationCenter();
}

void PushManager::postUserNotification(const std::string& title, const std::string& body, bool sound,
                                       bool alertAsNeeded) {
    QString t = QString::fromStdString(title);
    QString b = QString::fromStdString(body);
    // On the owning thread the post runs at once. Otherwise the lambda captures copies of the
    // converted strings and is queued, so the caller's strings need not outlive this call.
    if (QThread::currentThread() == thread()) {
        postUserNotificationWithTitle(t, b, sound, alertAsNeeded);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, t, b, sound, alertAsNeeded] { postUserNotificationWithTitle(t, b, sound, alertAsNeeded); },
        Qt::QueuedConnection);
}

void PushManager::postUserNotificationWithTitle(const QString& title, const std::optional<QString>& body, bool sound,
                                                bool alertAsNeeded) {
    // An absent body shows as "nil" in this log line only; the request below keeps it absent.
    systemLog("PushManager: postUserNotification: " + title + ", " + body.value_or("nil"));
    LogWrapper::LOG4VM_INFO("PushManager: postUserNotification");
    systemLog("requestPushNotificationsWithCompletion: ");
    // The permission chain answers later through callbacks, so each one checks this pointer before
    // touching the object.
    QPointer<PushManager> self(this);
    requestPushNotificationsWithCompletion([self, title, body, sound, alertAsNeeded](std::optional<QString> reason) {
        if (!self)
            return;
        if (reason) {
            LogWrapper::LOG4VM_NOTICE("PushManager: postUserNotification failed: " + reason->toStdString());
            // The alert needs both the caller's request and a status item; an absent body becomes
            // empty alert text.
            if (alertAsNeeded && self->statusItem_)
                self->statusItem_->displayAlert(title.toStdString(), body.value_or(QString()).toStdString());
            return;
        }
        UserNotificationRequest request;
        // Every request reuses the same identifier, with the delay taken from kTriggerDelayMs.
        request.identifier = QString::fromLatin1(kRequestIdentifier);
        request.content.title = title;
        request.content.body = body;
        request.content.sound = sound;
        request.delayMs = kTriggerDelayMs;
        // The request is moved into the platform; its result is only logged and never retried.
        self->platform().add(std::move(request), [](std::optional<QString> error) {
            if (error)
                LogWrapper::LOG4VM_INFO("ERROR: PushManager: postUserNotification " + error->toStdString());
        });
    });
}

// Decides in three ways: never asked means authorization is requested directly; asked but not
// authorized answers "Declined" without asking again; authorized still calls requestAuthorization
// and lets its answer decide.
void PushManager::requestPushNotificationsWithCompletion(std::function<void(std::optional<QString>)> completion) {
    QPointer<PushManager> self(this);
    hasUserBeenAskedAboutPushNotifications([self, completion](bool asked) {
        if (!self)
            return;
        systemLog(QString("requestPushNotificationsWithCompletion: hasUserBeenAskedAboutPushNotifications ") +
                  text(asked));
        // The flag is stored only while the object lives, but completion is always called, with
        // none for true and "Declined" for false.
        const auto finish = [self, completion](bool ok) {
            if (self)
                self->pushRegistrationComplete_ = ok;
            completion(ok ? std::nullopt : std::optional<QString>(kDeclined));
        };
        if (!asked) {
            systemLog("WARN: requestPushNotificationsWithCompletion: Application NOT registered for remote "
                      "notifications.  Attempting to register now.");
            self->requestNotificationPermissionsWithCompletion(finish);
            return;
        }
        self->arePermissionsGranted([self, completion, finish](bool granted) {
            if (!self)
                return;
            systemLog(QString("requestPushNotificationsWithCompletion: arePermissionsGranted") + text(granted));
            if (!granted) {
                // This path calls completion directly, so pushRegistrationComplete_ keeps its
                // previous value.
                completion(QString(kDeclined));
                return;
            }
            systemLog("requestPushNotificationsWithCompletion: calling -> requestNotificationPermissionsWithCompletion:");
            self->requestNotificationPermissionsWithCompletion([finish](bool ok) {
                systemLog(QString("requestPushNotificationsWithCompletion: requestNotificationPermissionsWithCompletion") +
                          text(ok));
                finish(ok);
            });
        });
    });
}

namespace {

// Answers true for the statuses in `yes`, false for the other known ones; an ephemeral or unknown
// status is logged as an error and answered with nothing, which ends the post.
void answerForStatus(int status, const char* operation, std::initializer_list<int> yes,
                     const std::function<void(bool)>& completion) {
    using P = IUserNotificationPlatform;
    // Returning without calling completion ends the whole chain silently: no notification and no
    // alert.
    if (status == P::Ephemeral) {
        systemLog(QString("ERROR: NotificationHandler: ") + operation + " ephemeral");
        return;
    }
    // Values outside the range from NotDetermined to Ephemeral are logged with their number and
    // likewise get no answer.
    if (status < P::NotDetermined || status > P::Ephemeral) {
        systemLog(QString("ERROR: NotificationHandler: ") + operation + " Unknown:" + QString::number(status));
        return;
    }
    // For example, with yes = {Authorized}, a Denied status answers false and an Authorized status
    // answers true.
    completion(std::find(yes.begin(), yes.end(), status) != yes.end());
}

}  // namespace

void PushManager::hasUserBeenAskedAboutPushNotifications(std::function<void(bool)> completion) {
    systemLog("NotificationHandler: hasUserBeenAskedAboutPushNotifications");
    platform().getAuthorizationStatus([completion](int status) {
        using P = IUserNotificationPlatform;
        // Every answered status except NotDetermined counts as having been asked.
        answerForStatus(status, "hasUserBeenAskedAboutPushNotifications", {P::Denied, P::Authorized, P::Provisional},
                        completion);
    });
}

void PushManager::arePermissionsGranted(std::function<void(bool)> completion) {
    platform().getAuthorizationStatus([completion](int status) {
        systemLog("NotificationHandler: arePermissionsGranted status:" + QString::number(status));
        answerForStatus(status, "arePermissionsGranted", {IUserNotificationPlatform::Authorized}, completion);
    });
}

void PushManager::requestNotificationPermissionsWithCompletion(std::function<void(bool)> completion) {
    platform().requestAuthorization([completion](bool granted, std::optional<QString> error) {
        systemLog(QString("NotificationHandler: requestNotificationPermissionsWithCompletion granted:") + text(granted) +
                  " error:" + error.value_or("nil"));
        if (!granted)
            systemLog("Error or nil: " + error.value_or(QString()));
        // The completion only receives the granted flag; the error text reaches only the log.
        completion(granted);
    });
}
