/*
 * Shows user notifications through the freedesktop Notifications D-Bus service and turns its
 * action and close signals into responses. Each request identifier gets a slot with a single-shot
 * timer, at most one waiting request and at most one Notify in flight. A newer request replaces
 * the waiting one, and the id the server returned is passed back so one identifier updates one
 * notification. shown_ maps server ids to what a response needs. Authorisation here means only
 * whether the service name has an owner on the bus.
 */
#include "linux/freedesktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // With the service name given, QtDBus delivers only signals sent by the name's owner.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onNotificationClosed(uint, uint)));
}

// Disconnecting needs the same arguments as the matches set up in the constructor.
FreedesktopNotifications::~FreedesktopNotifications() {
    bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onNotificationClosed(uint, uint)));
}

void FreedesktopNotifications::serverPresent(std::function<void(std::optional<bool>, QString)> completion) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "NameHasOwner");
    call << QString::fromLatin1(kService);
    // The watcher is parented to this object, so a pending answer is dropped if the object is
    // deleted first.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [completion](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<bool> reply = *w;
        if (reply.isError())
            completion(std::nullopt, reply.error().message());
        else
            completion(reply.value(), QString());
    });
}

void FreedesktopNotifications::getAuthorizationStatus(StatusCompletion completion) {
    serverPresent([completion](std::optional<bool> owned, const QString&) {
        // A failed bus call counts as no server, so the status becomes Denied rather than an
        // error.
        completion(owned.value_or(false) ? Authorized : Denied);
    });
}

void FreedesktopNotifications::requestAuthorization(GrantCompletion completion) {
    serverPresent([completion](std::optional<bool> owned, const QString& error) {
        // Only a failed call passes an error text; a name with no owner answers false without one.
        if (!owned)
            completion(false, error);
        else
            completion(*owned, std::nullopt);
    });
}

void FreedesktopNotifications::add(UserNotificationRequest request, AddCompletion completion) {
    // operator[] creates an empty slot on the first request for an identifier, and the slot then
    // stays for later requests.
    auto& slot = slots_[request.identifier];
    if (!slot) {
        slot = std::make_unique<Slot>();
        slot->timer.setSingleShot(true);
        QString identifier = request.identifier;
        connect(&slot->timer, &QTimer::timeout, this, [this, identifier] { due(identifier); });
    }
    if (slot->waiting && slot->waiting->completion) {
        // Replaced before it was shown: it was accepted, only its content is gone.
        auto replaced = std::move(slot->waiting->completion);
        // The replaced completion is reported on a later turn of the event loop, so it never runs
        // inside the caller's add call.
        QTimer::singleShot(0, this, [replaced] { replaced(std::nullopt); });
    }
    // A negative delay counts as zero; restarting the timer makes the newest request's delay count
    // from now.
    const int delay = std::max(0, request.delayMs);
    slot->waiting = Waiting{std::move(request), std::move(completion)};
    slot->timer.start(delay);
}

void FreedesktopNotifications::due(const QString& identifier) {
    Slot& slot = *slots_.at(identifier);
    // While a Notify is unanswered the request keeps waiting, so the id that call returns can be
    // passed as replaces_id and the identifier keeps a single notification.
    if (slot.inFlight || !slot.waiting)
        return;  // sent when the unanswered Notify returns its id
    Waiting work = std::move(*slot.waiting);
    slot.waiting.reset();
    const UserNotificationContent& content = work.request.content;

    // "default" with an empty label is a click on the notification body; category actions follow
    // as identifier/title pairs, and an empty or unknown category adds none.
    QStringList actions{QStringLiteral("default"), QString()};
    if (auto category = categories_.find(content.categoryIdentifier);
        !content.categoryIdentifier.isEmpty() && category != categories_.end()) {
        for (const auto& action : category->second.actions)
            actions << action.identifier << action.title;
    }
    QVariantMap hints;
    if (content.sound)
        hints.insert("sound-name", QStringLiteral("message-new-instant"));
    else
        hints.insert("suppress-sound", true);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // Arguments follow the Notify signature: app name, replaces_id (0 for a new notification),
    // icon, summary, body, actions, hints and -1 for the server's default timeout.
    call << QString::fromLatin1(kAppName) << slot.shownId << QString() << content.title
         << content.body.value_or(QString()) << actions << hints << int(-1);
    slot.inFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    Shown shown{identifier, content.categoryIdentifier, content.userInfo};
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier, shown, completion = std::move(work.completion)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                Slot& slot = *slots_.at(identifier);
                slot.inFlight = false;
                if (reply.isError()) {
                    if (completion)
                        completion(reply.error().message());
                } else {
                    // If the server returned a new id instead of replacing the old one, the old id
                    // is forgotten so its later signals are ignored.
                    if (slot.shownId && slot.shownId != reply.value())
                        shown_.erase(slot.shownId);
                    slot.shownId = reply.value();
                    shown_[slot.shownId] = shown;
                    if (completion)
                        completion(std::nullopt);
                }
                // A request whose timer fired during the call is sent now; one whose delay is
                // still running waits for its timer.
                if (slot.waiting && !slot.timer.isActive())
                    due(identifier);
            });
}

void FreedesktopNotifications::setCategories(std::vector<UserNotificationCategory> categories) {
    categories_.clear();
    for (auto& category : categories)
        categories_[category.identifier] = std::move(category);
}

void FreedesktopNotifications::removeAllDelivered() {
    // Close requests are sent without waiting; entries leave shown_ only when the closed signals
    // come back.
    for (const auto& [id, shown] : shown_) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
        call << id;
        bus_.asyncCall(call);
    }
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
    auto it = shown_.find(id);
    if (it == shown_.end())
        return;
    // A click on the body maps to the default action identifier, whatever the category.
    if (actionKey == QLatin1String("default")) {
        respond(id, QString::fromLatin1(kDefaultActionIdentifier));
        return;
    }
    // Only the actions this notification offered.
    auto category = categories_.find(it->second.category);
    // An action key that the notification's category did not offer is ignored.
    if (it->second.category.isEmpty() || category == categories_.end())
        return;
    for (const auto& action : category->second.actions)
        if (action.identifier == actionKey) {
            respond(id, actionKey);
            return;
        }
}

void FreedesktopNotifications::onNotificationClosed(uint id, uint reason) {
    auto it = shown_.find(id);
    if (it == shown_.end())
        return;
    auto slot = slots_.find(it->second.identifier);
    // The slot forgets the id only while it is still the slot's current notification, so the next
    // Notify creates a new one instead of replacing a closed one.
    if (slot != slots_.end() && slot->second->shownId == id)
        slot->second->shownId = 0;
    // Only a dismissal by the user produces a response; other close reasons only drop the entry.
    if (reason == kDismissedByUser)
        respond(id, QString::fromLatin1(kDismissActionIdentifier));
    // The entry is erased after respond, which reads its userInfo.
    shown_.erase(id);
}

void FreedesktopNotifications::respond(uint id, const QString& action) {
    // userInfo is copied before the handler runs, because the entry may be erased while the
    // response is still pending.
    const QVariantMap userInfo = shown_.at(id).userInfo;
    QPointer<FreedesktopNotifications> self(this);
    // The completion may run after this object is gone; the QPointer check then drops the signal.
    auto completion = [self, id, action] {
        if (self)
            emit self->responseCompleted(id, action);
    };
    if (responseHandler_)
        responseHandler_(action, userInfo, completion);
    else
        completion();
}
