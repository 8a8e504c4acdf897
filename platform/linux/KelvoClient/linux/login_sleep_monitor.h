// The machine's sleep and wake, from logind's PrepareForSleep(bool) signal on the system bus.
// A delay lock held while awake lets the sleep handlers run before the machine sleeps.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

class LoginSleepMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kInterface = "org.freedesktop.login1.Manager";

    explicit LoginSleepMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    // False when the bus is not there or the signal could not be watched.
    bool isWatching() const { return watching_; }
    bool holdsDelayLock() const { return lock_.isValid(); }

signals:
    void willSleep();
    void didWake();

private slots:
    void prepareForSleep(bool start);

private:
    void takeDelayLock();

    QDBusConnection bus_;
    bool watching_ = false;
    bool lockPending_ = false;
    QDBusUnixFileDescriptor lock_;
};
