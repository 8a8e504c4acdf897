// The machine's sleep and wake, from logind's PrepareForSleep(bool) signal on the system bus.
#pragma once

#include <QDBusConnection>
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

signals:
    void willSleep();
    void didWake();

private slots:
    void prepareForSleep(bool start);

private:
    bool watching_ = false;
};
