// A dbus-daemon of the test's own (session configuration, nothing activated) and named
// connections to it; ends the daemon and drops the connections when it goes.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

class PrivateDBus {
public:
    ~PrivateDBus() { stop(); }

    // False when dbus-daemon could not be started or gave no address.
    bool start() {
        daemon_.setProgram("dbus-daemon");
        daemon_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        daemon_.start();
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return false;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        prefix_ = "private-bus-" + QString::number(++buses_) + "-";
        return !address_.isEmpty();
    }

    // A connection of its own under role ("app", "systemd", ...).
    QDBusConnection connect(const QString& role) {
        names_ << prefix_ + role;
        return QDBusConnection::connectToBus(address_, prefix_ + role);
    }

    void stop() {
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
        names_.clear();
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            daemon_.waitForFinished(5000);
        }
    }

    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
    QString prefix_;
    QStringList names_;
    static inline int buses_ = 0;
};
