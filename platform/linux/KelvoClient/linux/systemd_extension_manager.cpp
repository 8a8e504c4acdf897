/*
 * Carries out activation and deactivation requests against systemd's manager over D-Bus, and
 * answers whether an agent's service is running. submitRequest creates a SystemdRequestRun owned
 * by the manager. The run subscribes to systemd's signals, then chains asynchronous calls, each
 * one started from the previous reply: a deactivation stops the service; an activation reads the
 * socket's ActiveState, asks the delegate about replacement when it is active, then enables,
 * reloads and starts the socket. Unit jobs are awaited through JobRemoved signals under a timer.
 * The run answers its delegate at most once, through finish or fail, and then deletes itself.
 */
#include "linux/systemd_extension_manager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <functional>
#include <map>

#include "bundle_extension_bundle.h"
#include "utils/linux/log_wrapper.h"

namespace {

// The reply timeout for calls made without interaction; when it elapses the reply is an error
// message, handled like any other error.
constexpr int kCallTimeoutMs = 25000;
// A user answering polkit's prompt takes a while.
constexpr int kInteractiveCallTimeoutMs = 300000;
// This error name makes callOn retry with interaction allowed; once a run is already interactive,
// errorFromDBus turns it into AuthorizationRequired.
constexpr const char* kInteractiveRequired = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";

PlatformError extensionError(int code, const std::string& text) {
    return PlatformError{kOSSystemExtensionErrorDomain, code, text};
}

// systemd's and polkit's refusals in the request's terms; the bus's own failures keep their domain.
PlatformError errorFromDBus(const QDBusError& error) {
    const std::string name = error.name().toStdString();
    const std::string text = name + ": " + error.message().toStdString();
    // For example, AccessDenied with the message "denied" gives code 13 and the text
    // "org.freedesktop.DBus.Error.AccessDenied: denied".
    if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == kInteractiveRequired) {
        return extensionError(kOSSystemExtensionErrorAuthorizationRequired, text);
    }
    if (name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.DBus.Error.FileNotFound") {
        return extensionError(kOSSystemExtensionErrorExtensionNotFound, text);
    }
    // rfind at position 0 is a prefix test, so every other systemd error becomes Unknown. Names
    // outside systemd keep the bus domain with code 1.
    if (name.rfind("org.freedesktop.systemd1.", 0) == 0) return extensionError(kOSSystemExtensionErrorUnknown, text);
    return PlatformError{"org.freedesktop.DBus", 1, text};
}

}  // namespace

// For example, {"a.b", "1.2", "/opt/x"} gives "<a.b version 1.2 at /opt/x>".
std::string ExtensionProperties::description() const {
    return "<" + bundleIdentifier + " version " + bundleVersion + " at " + bundlePath + ">";
}

// One request carried out: a chain of asynchronous manager calls ending in one answer.
class SystemdRequestRun : public QObject {
    Q_OBJECT
public:
    // The run is parented to the manager, so a run that has not answered yet is destroyed with the
    // manager. For the identifier "com.x.agent" the units are "com.x.agent.socket" and
    // "com.x.agent.service". JobRemoved is connected before any job is queued, so no removal is
    // missed. A failed connection is only logged; each job then ends through the job timer.
    SystemdRequestRun(SystemdExtensionManager* manager, SystemExtensionRequest request,
                      ISystemExtensionRequestDelegate* delegate)
        : QObject(manager), manager_(manager), request_(std::move(request)), delegate_(delegate) {
        const QString id = QString::fromStdString(request_.extension.bundleIdentifier);
        socketUnit_ = id + ".socket";
        serviceUnit_ = id + ".service";
        if (!manager_->bus_.connect(SystemdExtensionManager::kService, SystemdExtensionManager::kPath,
                                    SystemdExtensionManager::kManagerInterface, QStringLiteral("JobRemoved"), this,
                                    SLOT(onJobRemoved(uint, QDBusObjectPath, QString, QString)))) {
            LogWrapper::LOG4VM_ERROR("SystemdExtensionManager: cannot watch systemd's jobs: " +
                                     manager_->bus_.lastError().message().toStdString());
        }
    }

    // Subscribe ignores its error, so the request goes on even when no signals will come.
    void run() {
        // Signals are sent only to subscribers; a failure here shows in the calls that follow.
        call("Subscribe", {}, [this](const QDBusMessage&) {
            if (request_.kind == SystemExtensionRequest::Kind::Deactivation) {
                stopService([this] { finish(kOSSystemExtensionRequestCompleted); });
            } else {
                checkActive();
            }
        }, true);
    }

public slots:
    // Every removal is recorded, not only the awaited one. The JobRemoved signal can arrive before
    // the reply that names the job, and startJob looks the job up in this map after it learns the
    // path.
    void onJobRemoved(uint, const QDBusObjectPath& job, const QString& unit, const QString& result) {
        removedJobs_[job.path()] = {unit, result};
        if (job.path() == waitedJob_) jobDone();
    }

private:
    using Next = std::function<void(const QDBusMessage& reply)>;

    // Calls a manager method; a reply error ends the request unless ignoreError.
    void call(const char* method, const QList<QVariant>& args, Next next, bool ignoreError = false) {
        callOn(QString::fromLatin1(SystemdExtensionManager::kPath), QString::fromLatin1(SystemdExtensionManager::kManagerInterface),
               method, args, std::move(next), ignoreError);
    }

    // The first attempt runs without interaction. On InteractiveAuthorizationRequired,
    // interactive_ becomes true for this call and for all later calls of the run, the delegate is
    // told once, and the same call is sent again with the longer timeout. path, interface, method
    // and args are captured by value so that the retry can rebuild the call. A second such error
    // is not retried.
    void callOn(const QString& path, const QString& interface, const char* method, const QList<QVariant>& args, Next next,
                bool ignoreError) {
        QDBusMessage message = QDBusMessage::createMethodCall(SystemdExtensionManager::kService, path, interface,
                                                              QString::fromLatin1(method));
        message.setArguments(args);
        message.setInteractiveAuthorizationAllowed(interactive_);
        QDBusPendingCall pending =
            manager_->bus_.asyncCall(message, interactive_ ? kInteractiveCallTimeoutMs : kCallTimeoutMs);
        auto* watcher = new QDBusPendingCallWatcher(pending, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, watcher, path, interface, method, args, next, ignoreError] {
                    // deleteLater is used, not delete, because this code runs inside the watcher's
                    // own signal.
                    watcher->deleteLater();
                    QDBusMessage reply = watcher->reply();
                    if (reply.type() == QDBusMessage::ErrorMessage) {
                        if (reply.errorName() == QLatin1String(kInteractiveRequired) && !interactive_) {
                            interactive_ = true;
                            delegate_->requestNeedsUserApproval(request_);
                            callOn(path, interface, method, args, next, ignoreError);
                            return;
                        }
                        if (!ignoreError) {
                            fail(errorFromDBus(QDBusError(reply)));
                            return;
                        }
                    }
                    // With ignoreError, next also receives error replies, so each such
                    // continuation checks the reply type itself.
                    next(reply);
                });
    }

    // GetUnit ignores its error, so an unloaded socket (NoSuchUnit) simply leads to activation.
    // The ActiveState Get does not ignore errors, so a failure there fails the request. Any state
    // other than "active", such as "inactive" or "failed", also leads to activation.
    void checkActive() {
        call("GetUnit", {socketUnit_}, [this](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
                activate();  // not loaded: not active
                return;
            }
            QString unitPath = reply.arguments().at(0).value<QDBusObjectPath>().path();
            callOn(unitPath, QStringLiteral("org.freedesktop.DBus.Properties"), "Get",
                   {QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("ActiveState")},
                   [this](const QDBusMessage& state) {
                       QString active = state.arguments().isEmpty()
                                            ? QString()
                                            : state.arguments().at(0).value<QDBusVariant>().variant().toString();
                       if (active == QLatin1String("active")) {
                           decideReplacement();
                       } else {
                           activate();
                       }
                   },
                   false);
        }, true);
    }

    // The installed side is read from the Info.plist: its CFBundleVersion, or "" when absent, and
    // its folder as the path. If the delegate answers Cancel, the request fails with
    // RequestCanceled (11). If it answers Replace, the service is stopped first and the socket is
    // activated again.
    void decideReplacement() {
        std::string installed = manager_->installedInfoPlist_.empty()
                                    ? SystemdExtensionManager::defaultInstalledInfoPlist(request_.extension.bundleIdentifier)
                                    : manager_->installedInfoPlist_;
        ExtensionProperties existing;
        existing.bundleIdentifier = request_.extension.bundleIdentifier;
        existing.bundleVersion = Bundle::infoString(installed, "CFBundleVersion").value_or("");
        existing.bundlePath = QFileInfo(QString::fromStdString(installed)).absolutePath().toStdString();
        if (delegate_->actionForReplacingExtension(request_, existing, request_.extension) == ReplacementAction::Cancel) {
            fail(extensionError(kOSSystemExtensionErrorRequestCanceled, "The request was canceled."));
            return;
        }
        // The running agent makes way; the socket starts the installed one on the next connection.
        stopService([this] { activate(); });
    }

    void activate() {
        // The systemd arguments are the unit file list, runtime false (a persistent enablement)
        // and force true. Reload makes systemd read the enabled file before the socket is started.
        // The request finishes with Completed (0) only after the start job ends as "done".
        call("EnableUnitFiles", {QStringList{socketUnit_}, false, true}, [this](const QDBusMessage&) {
            call("Reload", {}, [this](const QDBusMessage&) {
                startJob("StartUnit", socketUnit_, [this] { finish(kOSSystemExtensionRequestCompleted); });
            });
        });
    }

    void stopService(std::function<void()> then) { startJob("StopUnit", serviceUnit_, std::move(then)); }

    // Queues a unit job and waits for its removal; any result but "done" fails the request.
    void startJob(const char* method, const QString& unit, std::function<void()> then) {
        // "replace" is systemd's job mode that lets this job replace conflicting queued jobs. The
        // reply's first argument is the new job's object path.
        call(method, {unit, QStringLiteral("replace")}, [this, unit, then](const QDBusMessage& reply) {
            if (reply.arguments().isEmpty()) {
                fail(extensionError(kOSSystemExtensionErrorUnknown, "no job for " + unit.toStdString()));
                return;
            }
            waitedJob_ = reply.arguments().at(0).value<QDBusObjectPath>().path();
            afterJob_ = then;
            jobTimer_.setSingleShot(true);
            // This drops the timeout handler left from an earlier job of the same run, so that
            // only the current unit's timeout can fire.
            jobTimer_.disconnect();
            connect(&jobTimer_, &QTimer::timeout, this, [this, unit] {
                // Clearing the awaited path keeps a late JobRemoved signal from calling jobDone
                // after the request has already failed.
                waitedJob_.clear();
                fail(extensionError(kOSSystemExtensionErrorUnknown, "the job of " + unit.toStdString() + " timed out"));
            });
            jobTimer_.start(manager_->jobTimeoutMs_);
            // Covers a job whose removal was signalled before its StartUnit or StopUnit reply
            // arrived.
            if (removedJobs_.count(waitedJob_) != 0) jobDone();
        });
    }

    // Any result other than "done" fails the request; for example, "failed" gives "the job of
    // a.socket ended with failed". afterJob_ is moved into a local first, because the continuation
    // may start another job, and that job assigns afterJob_ while this one is still running.
    void jobDone() {
        jobTimer_.stop();
        auto [unit, result] = removedJobs_[waitedJob_];
        waitedJob_.clear();
        if (result != QLatin1String("done")) {
            fail(extensionError(kOSSystemExtensionErrorUnknown,
                                "the job of " + unit.toStdString() + " ended with " + result.toStdString()));
            return;
        }
        std::function<void()> then = std::move(afterJob_);
        then();
    }

    // answered_ makes finish and fail answer at most once between them. deleteLater is used
    // because the caller is a slot or lambda of this object.
    void finish(int result) {
        if (answered_) return;
        answered_ = true;
        delegate_->requestDidFinishWithResult(request_, result);
        deleteLater();
    }

    void fail(const PlatformError& error) {
        if (answered_) return;
        answered_ = true;
        delegate_->requestDidFailWithError(request_, error);
        deleteLater();
    }

    SystemdExtensionManager* manager_;
    SystemExtensionRequest request_;
    ISystemExtensionRequestDelegate* delegate_;
    QString socketUnit_;
    QString serviceUnit_;
    // Once true, it stays true for the rest of the run, so every later call may prompt and uses
    // the longer timeout.
    bool interactive_ = false;
    bool answered_ = false;
    // Empty while no job is awaited, so onJobRemoved never matches a real job path then.
    QString waitedJob_;
    std::function<void()> afterJob_;
    QTimer jobTimer_;
    // Maps a job path to its unit and its result.
    std::map<QString, std::pair<QString, QString>> removedJobs_;
};

// For example, with the program folder /opt/app/bin and the identifier "a.b", cleanPath collapses
// ".." to give "/opt/app/share/velmora/a.b/Info.plist". Without an application object the folder
// is ".", which gives "../share/velmora/a.b/Info.plist".
std::string SystemdExtensionManager::defaultInstalledInfoPlist(const std::string& bundleIdentifier) {
    QString programFolder = QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath() : QString(".");
    return QDir::cleanPath(programFolder + "/../share/velmora/" + QString::fromStdString(bundleIdentifier) +
                           "/Info.plist")
        .toStdString();
}

SystemdExtensionManager::SystemdExtensionManager(QDBusConnection bus, std::string installedInfoPlist, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), installedInfoPlist_(std::move(installedInfoPlist)) {
    // The job signal's slot names the type: it must be known before the first connection.
    qRegisterMetaType<QDBusObjectPath>();
}

void SystemdExtensionManager::submitRequest(const SystemExtensionRequest& request,
                                            ISystemExtensionRequestDelegate* delegate) {
    // The call returns at once. The run is owned by the manager through its parent, answers later
    // from the event loop, and deletes itself once it has answered.
    auto* run = new SystemdRequestRun(this, request, delegate);
    run->run();
}

// This checks the service unit, not the socket. It sends no Subscribe and never allows
// interaction. Its watchers are parented to the manager, so the answer is lost if the manager is
// destroyed first.
void SystemdExtensionManager::extensionIsRunning(const std::string& bundleIdentifier,
                                                 std::function<void(bool running)> answer) {
    const QString service = QString::fromStdString(bundleIdentifier) + ".service";
    // Each step answers false on an error reply (a unit that is not loaded is not running).
    auto ask = [this](QDBusMessage message, std::function<void(const QDBusMessage&)> next) {
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, next] {
            watcher->deleteLater();
            next(watcher->reply());
        });
    };
    QDBusMessage getUnit = QDBusMessage::createMethodCall(kService, kPath, kManagerInterface, QStringLiteral("GetUnit"));
    getUnit.setArguments({service});
    ask(getUnit, [this, ask, answer](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) return answer(false);
        const QString unit = reply.arguments().at(0).value<QDBusObjectPath>().path();
        QDBusMessage get = QDBusMessage::createMethodCall(kService, unit, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("ActiveState")});
        ask(get, [answer](const QDBusMessage& state) {
            if (state.type() == QDBusMessage::ErrorMessage || state.arguments().isEmpty()) return answer(false);
            answer(state.arguments().at(0).value<QDBusVariant>().variant().toString() == QLatin1String("active"));
        });
    });
}

#include "systemd_extension_manager.moc"
