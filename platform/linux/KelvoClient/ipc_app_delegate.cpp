/*
 * Links the application with the agent's extension. Registration looks up the shipped agent bundle
 * and reports the result on the GUI thread. Property requests block the caller until the reply
 * arrives or the wait runs out. Flow prompts are answered true in both branches. shared() holds
 * one process-wide instance built with the default connection and bundle path.
 */
#include "ipc_app_delegate.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <mutex>

#include "linux/app_system_log.h"

std::shared_ptr<IPCAppDelegate> IPCAppDelegate::shared() {
    // Built on the first call; C++ guarantees that only one construction happens even when first
    // calls run at the same time.
    static std::shared_ptr<IPCAppDelegate> instance = std::make_shared<IPCAppDelegate>();
    return instance;
}

IPCAppDelegate::IPCAppDelegate(AppIPCConnection& connection, std::string mainBundle)
    : connection_(connection), mainBundle_(std::move(mainBundle)) {}

void IPCAppDelegate::registerWithProvider(std::function<void(bool)> done) {
    writeAppSystemLog("registerWithProvider");
    std::string error;
    std::optional<Bundle> bundle = Bundle::extensionBundle(mainBundle_, error);
    // A missing agent bundle ends the process through qFatal, with the lookup's message.
    if (!bundle) qFatal("%s", error.c_str());
    // The connection gets only a weak reference, so registering does not keep the delegate alive.
    connection_.registerWithExtension(*bundle, weak_from_this(), [done](bool ok) {
        auto report = [ok, done] {
            writeAppSystemLog(std::string("PCConnection.shared.register: ") + (ok ? "true" : "false"));
            if (done) done(ok);
        };
        // The report is queued onto the application object so the log line and done run on the GUI
        // thread; before an application exists, they run on the thread that replied.
        if (QCoreApplication::instance() != nullptr) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), report, Qt::QueuedConnection);
        } else {
            report();
        }
    });
}

std::optional<std::string> IPCAppDelegate::requestPropertyForKey(const std::string& key, std::chrono::milliseconds wait) {
    // Shared with the reply, which may come after this call has returned and must not change its value.
    struct Cell {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        std::optional<std::string> value;
    };
    auto cell = std::make_shared<Cell>();
    bool sent = connection_.requestValueForKey(key, [cell](std::optional<std::string> value) {
        if (value) writeAppSystemLog("requestProperty: " + *value);
        std::lock_guard<std::mutex> lock(cell->mutex);
        cell->value = std::move(value);
        cell->answered = true;
        cell->done.notify_all();
    });
    if (!sent) {
        writeAppSystemLog("requestProperty: failed to send");
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(cell->mutex);
    cell->done.wait_for(lock, wait, [&] { return cell->answered; });
    // After a time-out the answer is none even if a reply comes later; that reply then fills the
    // heap cell, which outlives this call, rather than a stack frame that is gone.
    return cell->answered ? cell->value : std::nullopt;
}

void IPCAppDelegate::promptUserWithAboutFlow(const std::map<std::string, std::string>& aboutFlow,
                                             std::function<void(bool)> responseHandler) {
    // Flow info that lacks either key is logged in full and still allowed.
    if (aboutFlow.count("localPort") == 0 || aboutFlow.count("remoteAddress") == 0) {
        std::string text;
        for (const auto& [k, v] : aboutFlow) text += (text.empty() ? "" : ", ") + k + ": " + v;
        writeAppSystemLog("Got a promptUser call without valid flow info: {" + text + "}");
        responseHandler(true);
        return;
    }
    // Nothing to ask the user about here: the flow is allowed, and the caller always gets its answer.
    writeAppSystemLog("promptUser: flow to " + aboutFlow.at("remoteAddress") + " from port " + aboutFlow.at("localPort"));
    responseHandler(true);
}
