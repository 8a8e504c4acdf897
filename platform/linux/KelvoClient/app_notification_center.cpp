/*
 * Keeps one lazily created process-wide center under a mutex and delivers named posts through a
 * single Qt signal that each observer filters by name.
 */
#include "app_notification_center.h"

#include <mutex>
#include <utility>

namespace {

std::mutex centerMutex;
AppNotificationCenter* center = nullptr;

}  // namespace

AppNotificationCenter& AppNotificationCenter::defaultCenter() {
    std::lock_guard<std::mutex> lock(centerMutex);
    if (!center) center = new AppNotificationCenter;
    return *center;
}

void AppNotificationCenter::releaseDefaultCenter() {
    AppNotificationCenter* released = nullptr;
    {
        std::lock_guard<std::mutex> lock(centerMutex);
        // Deleting outside the lock means a concurrent defaultCenter makes a fresh center rather
        // than returning the one being deleted.
        released = std::exchange(center, nullptr);
    }
    delete released;
}

void AppNotificationCenter::post(const QString& name, const QVariant& object) { emit posted(name, object); }

QMetaObject::Connection AppNotificationCenter::addObserver(const QString& name, QObject* receiver,
                                                           std::function<void(const QVariant& object)> handler) {
    // The receiver is the connection's context, so Qt drops it when the receiver is destroyed;
    // each observer sees every post and ignores other names.
    return connect(this, &AppNotificationCenter::posted, receiver,
                   [name, handler = std::move(handler)](const QString& posted, const QVariant& object) {
                       if (posted == name) handler(object);
                   });
}
