// StatusItemManager: sleep and wake, the tunnel status observer, the wait for the agent's IPC
// link and the agent's request for a fresh configuration.
#include <QCoreApplication>

#include "status_item_manager.h"
#include "utils/linux/dispatch.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

void StatusItemManager::systemSleep() {
    // Uses the status cached by the last updateStatusMenu. A connected tunnel only has its polling
    // stopped; the tunnel itself keeps running.
    if (tunnelStatus_ == static_cast<int>(NEVPNStatus::Connected)) {
        LogWrapper::LOG4VM_INFO("StatusItemManager: systemSleep: tunnel connected");
        stopPollTimer();
    } else {
        LogWrapper::LOG4VM_INFO("StatusItemManager: systemSleep: tunnel disconnected");
    }
}

void StatusItemManager::wakeUpProcedure() {
    // callingWake_ stays true until the delayed restart has run, so every wake within wakeDelay
    // (30 s by default) of the first one is ignored.
    if (callingWake_) {
        LogWrapper::LOG4VM_NOTICE("StatusItemManager: wakeUpProcedure: exit early. already pending");
        return;
    }
    LogWrapper::LOG4VM_NOTICE("StatusItemManager: wakeUpProcedure:");
    callingWake_ = true;
    if (tunnelStatus_ != static_cast<int>(NEVPNStatus::Connected)) {
        LogWrapper::LOG4VM_INFO("StatusItemManager: wakeUpProcedure: tunnel disconnected");
        // Cleared at once because nothing is pending for a tunnel that is not connected, so the
        // next wake is handled again.
        callingWake_ = false;
        return;
    }
    LogWrapper::LOG4VM_INFO("StatusItemManager: wakeUpProcedure: tunnel connected");
    // On the GUI thread, where the poll timer lives and the guard is read.
    QTimer::singleShot(env_.wakeDelay, this, [this] {
        if (env_.authManager) env_.authManager->startAuthPollService();
        callingWake_ = false;
    });
}

void StatusItemManager::updateNetworkStatus() {
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: updateNetworkStatus: ");
    onMain([this] { updateStatusMenu(); });
}

void StatusItemManager::waitForGateway(bool wake, std::function<void(bool found)> completion) {
    // Taken before the wake message is sent, so the time spent sending it counts against
    // gatewayLimit.
    auto start = std::chrono::steady_clock::now();
    LogWrapper::LOG4VM_DEBUG("StatusItemManager: waitForGateway: enter");
    if (wake && env_.vpnManager) env_.vpnManager->sendWakeupMessageToTunnel();
    // Copied out of env_, so the worker thread touches nothing of the status item except the
    // group.
    std::function<bool()> readStatus = env_.readStatus;
    auto pause = env_.gatewayPause;
    auto limit = env_.gatewayLimit;
    // In the group, so that the program's end stops the loop (its pause included) and waits for it.
    Dispatch::WorkGroup& waits = gatewayWaits_;
    // Each pass calls readStatus once and then pauses. The loop leaves after the pause that
    // follows a success, or once more than gatewayLimit has passed. With the defaults (1 s pause,
    // 5 s limit), an agent that never answers is tried about six times, at 0 to 5 s, and gets
    // false after about 6 s.
    waits.async([&waits, start, readStatus, pause, limit, completion = std::move(completion)] {
        bool result = false;
        for (;;) {
            LogWrapper::LOG4VM_DEBUG("waitForGateway: top");
            if (readStatus && readStatus()) {
                LogWrapper::LOG4VM_DEBUG("waitForGateway: readStatus success. leaving");
                result = true;
            }
            LogWrapper::LOG4VM_DEBUG("waitForGateway: pre thread.sleep");
            // pause returns false once the group is closed; the completion is then never called.
            if (!waits.pause(pause)) {
                LogWrapper::LOG4VM_DEBUG("waitForGateway: ended. leaving");
                return;
            }
            LogWrapper::LOG4VM_DEBUG("waitForGateway: post thread.sleep");
            // Even a success waits out one pause before the completion runs.
            if (result) break;
            if (std::chrono::steady_clock::now() > start + limit) {
                LogWrapper::LOG4VM_DEBUG("waitForGateway: timeout. leaving");
                break;
            }
        }
        // Queued to the application object on the GUI thread, so the completion runs only after
        // the loop has returned.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [result, completion] {
            LogWrapper::LOG4VM_DEBUG(result ? "waitForGateway: exit success" : "waitForGateway: exit failed");
            completion(result);
        }, Qt::QueuedConnection);
    });
}

void StatusItemManager::endGatewayWaits() { gatewayWaits_.close(); }

void StatusItemManager::handleUpdateAuthConfigurationData() {
    LogWrapper::LOG4VM_NOTICE("StatusItemManager: handleUpdateAuthConfigurationData: ");
    // Without an auth session the request is dropped and only logged, and the menu is not touched.
    if (!env_.authManager) {
        LogWrapper::LOG4VM_ERROR("StatusItemManager: handleUpdateAuthConfigurationData: failed");
        return;
    }
    env_.authManager->asyncGetConfigAndUpdate([](bool ok) {
        if (!ok) LogWrapper::LOG4VM_ERROR("StatusItemManager: handleUpdateAuthConfigurationData: failed");
    });
}
