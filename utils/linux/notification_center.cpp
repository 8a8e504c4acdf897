/*
 * Implements the notification center as a multimap from name to observer pointers guarded by one
 * mutex, plus a lazily created process-wide instance behind a second mutex. Posting looks up every
 * registration for the name and calls each observer synchronously while the lock is held.
 */
#include "utils/linux/notification_center.h"

#include <memory>

#include "utils/log.h"

static LogSource logger("notification center", nullptr);

namespace {

std::mutex centerMutex;
std::unique_ptr<NotificationCenter> center;

} // namespace

Notification::Notification(const std::string& m, long n) : message(m), statusNumber(n) {}

Notification::Notification(const std::string& t, const std::string& m, long n, bool a)
    : title(t), message(m), statusNumber(n), alert(a) {}

void NotificationCenter::addObserver(NotificationObserver* observer, std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the pointer is stored; the center neither owns nor checks the observer, so the observer
    // must outlive its registrations.
    observers.emplace(std::move(name), observer);
}

void NotificationCenter::removeObserver(NotificationObserver* observer, std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto range = observers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == observer) {
            // Returning right after erase matters: the erased iterator is invalid and the loop
            // must not advance it.
            observers.erase(it);
            return;
        }
    }
}

void NotificationCenter::postNotification(std::string name, Notification& notification, bool async) {
    std::lock_guard<std::mutex> lock(mutex);
    auto range = observers.equal_range(name);
    // The walk's bounds live in members rather than locals and are meaningful only while the lock
    // is held.
    first = range.first;
    last = range.second;
    for (current = first; current != last; ++current)
        current->second->notificationReceived(this, notification, name, async);
}

bool NotificationCenter::isRegistered(NotificationObserver* observer, std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto range = observers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == observer)
            return true;
    return false;
}

size_t NotificationCenter::numberOfObservers() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
}

NotificationCenter* defaultNotificationCenter() {
    std::lock_guard<std::mutex> lock(centerMutex);
    if (!center) {
        TLOG(logger, LL_DEBUG, "Creating NotificationCenter Object");
        center = std::make_unique<NotificationCenter>();
    }
    return center.get();
}

void removeNotificationCenter() {
    std::unique_ptr<NotificationCenter> gone;
    // gone is declared before the lock, so it is destroyed after the lock is released: the old
    // center's destructor runs outside centerMutex.
    std::lock_guard<std::mutex> lock(centerMutex);
    gone = std::move(center);
}
