#include "app_notification_center.h"

AppNotificationCenter& AppNotificationCenter::defaultCenter() {
    static AppNotificationCenter* center = new AppNotificationCenter;
    return *center;
}

void AppNotificationCenter::post(const QString& name, const QVariant& object) { emit posted(name, object); }

QMetaObject::Connection AppNotificationCenter::addObserver(const QString& name, QObject* receiver,
                                                           std::function<void(const QVariant& object)> handler) {
    return connect(this, &AppNotificationCenter::posted, receiver,
                   [name, handler = std::move(handler)](const QString& posted, const QVariant& object) {
                       if (posted == name) handler(object);
                   });
}
