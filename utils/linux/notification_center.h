// In-process publish/subscribe for the tray application's agent link: a process-wide center that
// hands each posted Notification to every observer registered under the notification's name.
#pragma once

#include <map>
#include <mutex>
#include <string>

class NotificationCenter;

// One message of the agent link; `statusNumber` says what it is (a TrayNotificationId).
class Notification {
public:
    Notification() = default;
    Notification(const std::string& message, long statusNumber);
    Notification(const std::string& title, const std::string& message, long statusNumber, bool alert);

    std::string getTitle() const { return title; }
    std::string getMessage() const { return message; }
    long getStatusNumber() const { return statusNumber; }
    int getState() const { return state; }
    bool getAlert() const { return alert; }

    void setTitle(const std::string& t) { title = t; }
    void setMessage(const std::string& m) { message = m; }
    void setStatusNumber(long n) { statusNumber = n; }
    void setAlert(bool a) { alert = a; }
    void setState(int s) { state = s; }

private:
    std::string title;
    std::string message;
    long statusNumber = 0;
    int state = 0;
    bool alert = false;
};

class NotificationObserver {
public:
    // Called on the poster's thread with the center's lock held: must not call back into it.
    virtual void notificationReceived(NotificationCenter* center, Notification& notification, std::string& name,
                                      bool async) = 0;
    virtual ~NotificationObserver() = default;
};

class NotificationCenter {
public:
    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // No check for an existing registration: one observer may be registered several times.
    void addObserver(NotificationObserver* observer, std::string name);
    // Removes the first registration of observer under name, if any.
    void removeObserver(NotificationObserver* observer, std::string name);
    // Calls every observer of name in registration order, on this thread, before returning.
    void postNotification(std::string name, Notification& notification, bool async);
    bool isRegistered(NotificationObserver* observer, std::string name);
    // Registrations under all names, duplicates included.
    size_t numberOfObservers();

private:
    using Registrations = std::multimap<std::string, NotificationObserver*>;

    std::mutex mutex;
    Registrations observers;
    // The walk in progress; touched only with the mutex held.
    Registrations::iterator current;
    Registrations::iterator first;
    Registrations::iterator last;
};

// The process-wide center, created on first use; safe from any thread.
NotificationCenter* defaultNotificationCenter();
// Destroys the center; the next defaultNotificationCenter() makes a new, empty one.
void removeNotificationCenter();
