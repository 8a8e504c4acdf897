/*
 * Follows logind's PrepareForSleep on the given bus and holds a "delay" sleep inhibitor while
 * awake. The constructor subscribes and asks for the lock. When sleep starts, willSleep is emitted
 * and the lock's descriptor is then dropped so logind can go on. On wake, didWake is emitted and a
 * new lock is requested if none is held. lockPending_ keeps at most one Inhibit call under way.
 */
#include "linux/login_sleep_monitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include "utils/linux/log_wrapper.h"

LoginSleepMonitor::LoginSleepMonitor(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    // Matched on the sender too: only the owner of org.freedesktop.login1 is heard.
    watching_ = bus_.isConnected() &&
                bus_.connect(kService, kPath, kInterface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
    // With no subscription no lock is taken either, since nothing would ever drop it before a
    // sleep.
    if (!watching_) {
        LogWrapper::LOG4VM_ERROR("LoginSleepMonitor: cannot watch PrepareForSleep");
        return;
    }
    takeDelayLock();
}

void LoginSleepMonitor::takeDelayLock() {
    if (lockPending_) return;
    lockPending_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
    call << QString("sleep") << QString("KelvoClient") << QString("Pause the sign-in poll") << QString("delay");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        lockPending_ = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // On failure the monitor runs without a lock until the next wake asks again.
        if (reply.isError()) {
            LogWrapper::LOG4VM_INFO("LoginSleepMonitor: no delay lock: " + reply.error().message().toStdString());
            return;
        }
        lock_ = reply.value();
    });
}

void LoginSleepMonitor::prepareForSleep(bool start) {
    if (start) {
        // Handlers connected directly run inside emit, so they finish before the lock is released
        // below.
        emit willSleep();
        // Done: the machine may sleep now.
        lock_ = QDBusUnixFileDescriptor();
    } else {
        emit didWake();
        if (!lock_.isValid()) takeDelayLock();
    }
}
