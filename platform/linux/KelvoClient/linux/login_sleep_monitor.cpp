#include "linux/login_sleep_monitor.h"

#include "utils/linux/log_wrapper.h"

LoginSleepMonitor::LoginSleepMonitor(QDBusConnection bus, QObject* parent) : QObject(parent) {
    // Matched on the sender too: only the owner of org.freedesktop.login1 is heard.
    watching_ = bus.isConnected() &&
                bus.connect(kService, kPath, kInterface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
    if (!watching_) LogWrapper::LOG4VM_ERROR("LoginSleepMonitor: cannot watch PrepareForSleep");
}

void LoginSleepMonitor::prepareForSleep(bool start) {
    if (start) {
        emit willSleep();
    } else {
        emit didWake();
    }
}
