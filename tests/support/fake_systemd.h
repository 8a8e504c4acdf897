// A fake systemd for tests: a Qt object that owns org.freedesktop.systemd1 on a bus of the test
// and answers the manager methods the application uses (Subscribe, GetUnit, EnableUnitFiles,
// Reload, StartUnit, StopUnit with their "JobRemoved"), recording each call, with failures,
// polkit's question and job results on demand. Test programs that include it list it among their
// sources (tests/CMakeLists.txt) so that moc runs over it.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <map>
#include <set>
#include <vector>

class FakeUnit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Unit")
    Q_PROPERTY(QString ActiveState READ activeState)
public:
    QString activeState() const { return state; }
    QString state = "inactive";
};

class FakeSystemd : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    static constexpr const char* kApprovalError = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";

    struct Call {
        QString method;
        QString argument;
        bool interactive;
    };
    std::vector<Call> calls;
    std::map<QString, QString> failures;  // method -> D-Bus error name
    std::set<QString> needApproval;       // methods that polkit asks about
    QString jobResult = "done";
    FakeUnit unit;
    bool socketLoaded = false;
    // Units whose job has ended ("JobRemoved" sent), in order.
    std::vector<QString> finishedJobs;

    // Owns org.freedesktop.systemd1 on `bus` with the manager and the socket unit; an error text,
    // empty on success.
    QString publish(QDBusConnection bus) {
        if (!bus.isConnected()) return "not connected: " + bus.lastError().message();
        if (!bus.registerObject("/org/freedesktop/systemd1", this,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
            !bus.registerObject("/org/freedesktop/systemd1/unit/agent_2esocket", &unit,
                                QDBusConnection::ExportAllProperties) ||
            !bus.registerService("org.freedesktop.systemd1"))
            return "cannot publish: " + bus.lastError().message();
        return {};
    }

    int count(const QString& method) const {
        int n = 0;
        for (const auto& c : calls) n += c.method == method;
        return n;
    }

public slots:
    void Subscribe() { record("Subscribe", {}); }
    QDBusObjectPath GetUnit(const QString& name) {
        if (!record("GetUnit", name)) return {};
        if (!socketLoaded) sendErrorReply("org.freedesktop.systemd1.NoSuchUnit", "Unit " + name + " not loaded.");
        return QDBusObjectPath("/org/freedesktop/systemd1/unit/agent_2esocket");
    }
    bool EnableUnitFiles(const QStringList& files, bool runtime, bool force) {
        record("EnableUnitFiles", files.join(",") + (runtime ? " runtime" : "") + (force ? " force" : ""));
        return true;
    }
    void Reload() { record("Reload", {}); }
    QDBusObjectPath StartUnit(const QString& name, const QString& mode) { return job("StartUnit", name, mode); }
    QDBusObjectPath StopUnit(const QString& name, const QString& mode) { return job("StopUnit", name, mode); }

signals:
    void JobRemoved(uint id, const QDBusObjectPath& job, const QString& unit, const QString& result);

private:
    // False when the call was answered with an error.
    bool record(const QString& method, const QString& argument) {
        bool interactive = message().isInteractiveAuthorizationAllowed();
        calls.push_back({method, argument, interactive});
        if (needApproval.count(method) && !interactive) {
            sendErrorReply(FakeSystemd::kApprovalError, "Interactive authentication required.");
            return false;
        }
        if (auto it = failures.find(method); it != failures.end()) {
            sendErrorReply(it->second, "refused by the test");
            return false;
        }
        return true;
    }

    QDBusObjectPath job(const QString& method, const QString& name, const QString& mode) {
        if (!record(method, name + " " + mode)) return {};
        uint id = ++jobs_;
        QDBusObjectPath path("/org/freedesktop/systemd1/job/" + QString::number(id));
        QString result = jobResult;
        QTimer::singleShot(5, this, [this, id, path, name, result] {
            finishedJobs.push_back(name);
            emit JobRemoved(id, path, name, result);
        });
        return path;
    }
    uint jobs_ = 0;
};
