// labels: app
// Activation and deactivation against a fake systemd: a service of this test that owns
// org.freedesktop.systemd1 on a private bus (a dbus-daemon started for the test) and answers the
// manager methods used, with failures, polkit's question and job results on demand.
#include "linux/systemd_extension_manager.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/private_dbus.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "vpn_configuration_service.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

constexpr const char* kId = "com.velmora.skyvane.agent.extension";
constexpr const char* kApprovalError = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";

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
            sendErrorReply(kApprovalError, "Interactive authentication required.");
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
        QTimer::singleShot(5, this, [this, id, path, name, result] { emit JobRemoved(id, path, name, result); });
        return path;
    }
    uint jobs_ = 0;
};

struct Events : ISystemExtensionRequestDelegate {
    ReplacementAction actionForReplacingExtension(const SystemExtensionRequest&, const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override {
        questions.push_back(existing.bundleVersion + "->" + replacement.bundleVersion);
        return existing.bundleVersion == replacement.bundleVersion ? ReplacementAction::Cancel : ReplacementAction::Replace;
    }
    void requestNeedsUserApproval(const SystemExtensionRequest&) override { ++approvals; }
    void requestDidFinishWithResult(const SystemExtensionRequest&, int result) override { results.push_back(result); }
    void requestDidFailWithError(const SystemExtensionRequest&, const PlatformError& error) override {
        errors.push_back(error);
    }
    size_t answers() const { return results.size() + errors.size(); }
    std::vector<std::string> questions;
    int approvals = 0;
    std::vector<int> results;
    std::vector<PlatformError> errors;
};

class SystemdActivation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.start()) GTEST_SKIP() << "needs dbus-daemon";
        QDBusConnection bus = bus_.connect("systemd");
        ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
        ASSERT_TRUE(bus.registerObject(SystemdExtensionManager::kPath, &systemd_,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerObject("/org/freedesktop/systemd1/unit/agent_2esocket", &systemd_.unit,
                                       QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(bus.registerService(SystemdExtensionManager::kService));
        std::ofstream(installed_ / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.0.0</string>"
               "</dict></plist>";
    }

    void TearDown() override { bus_.stop(); }


    QDBusConnection appBus() { return bus_.connect("app"); }

    std::unique_ptr<SystemdExtensionManager> makeManager() {
        return std::make_unique<SystemdExtensionManager>(appBus(), installed_ / "Info.plist");
    }

    static SystemExtensionRequest request(SystemExtensionRequest::Kind kind, const std::string& version = "1.0.0") {
        SystemExtensionRequest r;
        r.kind = kind;
        r.extension.bundleIdentifier = kId;
        r.extension.bundleVersion = version;
        return r;
    }

    void run(SystemdExtensionManager& manager, const SystemExtensionRequest& r) {
        size_t before = events_.answers();
        manager.submitRequest(r, &events_);
        ASSERT_TRUE(qtWaitFor([&] { return events_.answers() > before; }, 10000));
    }

    std::vector<QString> methods() const {
        std::vector<QString> out;
        for (const auto& c : systemd_.calls)
            if (c.method != "Subscribe") out.push_back(c.method + " " + c.argument);
        return out;
    }

    PrivateDBus bus_;
    FakeSystemd systemd_;
    Events events_;
    TempDir installed_;
};

}  // namespace

TEST_F(SystemdActivation, InactiveSocketIsEnabledAndStarted) {
    auto manager = makeManager();
    run(*manager, request(SystemExtensionRequest::Kind::Activation));
    EXPECT_EQ(events_.results, std::vector<int>{0});
    EXPECT_TRUE(events_.errors.empty());
    EXPECT_TRUE(events_.questions.empty());
    EXPECT_EQ(methods(), (std::vector<QString>{"GetUnit com.velmora.skyvane.agent.extension.socket",
                                               "EnableUnitFiles com.velmora.skyvane.agent.extension.socket force",
                                               "Reload ",
                                               "StartUnit com.velmora.skyvane.agent.extension.socket replace"}));
}

TEST_F(SystemdActivation, ActiveAgentOfTheSameVersionIsCancelledAndAnotherVersionReplaced) {
    systemd_.socketLoaded = true;
    systemd_.unit.state = "active";
    auto manager = makeManager();
    run(*manager, request(SystemExtensionRequest::Kind::Activation, "1.0.0"));
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0].domain, kOSSystemExtensionErrorDomain);
    EXPECT_EQ(events_.errors[0].code, 11);
    EXPECT_EQ(systemd_.count("EnableUnitFiles"), 0);

    run(*manager, request(SystemExtensionRequest::Kind::Activation, "2.0.0"));
    EXPECT_EQ(events_.questions, (std::vector<std::string>{"1.0.0->1.0.0", "1.0.0->2.0.0"}));
    EXPECT_EQ(events_.results, std::vector<int>{0});
    std::vector<QString> m = methods();
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[m.size() - 4], "StopUnit com.velmora.skyvane.agent.extension.service replace");
    EXPECT_EQ(m.back(), "StartUnit com.velmora.skyvane.agent.extension.socket replace");
}

TEST_F(SystemdActivation, PolkitQuestionIsTheUserApprovalAndTheCallIsRepeatedInteractively) {
    systemd_.needApproval = {"EnableUnitFiles", "StartUnit"};
    auto manager = makeManager();
    run(*manager, request(SystemExtensionRequest::Kind::Activation));
    EXPECT_EQ(events_.approvals, 1);
    EXPECT_EQ(events_.results, std::vector<int>{0});
    std::vector<bool> enableFlags;
    for (const auto& c : systemd_.calls)
        if (c.method == "EnableUnitFiles") enableFlags.push_back(c.interactive);
    EXPECT_EQ(enableFlags, (std::vector<bool>{false, true}));
    EXPECT_EQ(systemd_.count("StartUnit"), 1);  // already interactive by then
}

TEST_F(SystemdActivation, FailuresMapToTheRequestErrors) {
    struct Case {
        const char* method;
        const char* dbusError;
        const char* jobResult;
        std::string domain;
        int code;
    };
    const std::vector<Case> cases = {
        {"EnableUnitFiles", "org.freedesktop.DBus.Error.AccessDenied", "done", kOSSystemExtensionErrorDomain, 13},
        {"EnableUnitFiles", "org.freedesktop.DBus.Error.FileNotFound", "done", kOSSystemExtensionErrorDomain, 4},
        {"StartUnit", "org.freedesktop.systemd1.UnitMasked", "done", kOSSystemExtensionErrorDomain, 1},
        {"", "", "failed", kOSSystemExtensionErrorDomain, 1},
        {"Reload", "org.freedesktop.DBus.Error.NoReply", "done", "org.freedesktop.DBus", 1},
    };
    auto manager = makeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + c.dbusError + " " + c.jobResult);
        systemd_.failures.clear();
        if (*c.method) systemd_.failures[c.method] = c.dbusError;
        systemd_.jobResult = c.jobResult;
        events_.errors.clear();
        run(*manager, request(SystemExtensionRequest::Kind::Activation));
        ASSERT_EQ(events_.errors.size(), 1u);
        EXPECT_EQ(events_.errors[0].domain, c.domain);
        EXPECT_EQ(events_.errors[0].code, c.code);
    }
    EXPECT_TRUE(events_.results.empty());
}

TEST_F(SystemdActivation, DeactivationStopsTheService) {
    auto manager = makeManager();
    run(*manager, request(SystemExtensionRequest::Kind::Deactivation));
    EXPECT_EQ(events_.results, std::vector<int>{0});
    EXPECT_EQ(methods(), std::vector<QString>{"StopUnit com.velmora.skyvane.agent.extension.service replace"});
}

TEST_F(SystemdActivation, ServiceRetriesAFailingActivationABoundedNumberOfTimesAndQuitsCleanly) {
    struct Termination : IApplicationTermination {
        void replyToApplicationShouldTerminate(bool yes) override { replies.push_back(yes); }
        std::vector<bool> replies;
    };
    TempDir app;
    std::string bundle = app / "Library/SystemExtensions/com.velmora.skyvane.agent.extension";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle + "/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << kId
        << "</string><key>CFBundleVersion</key><string>1.0.0</string></dict></plist>";
    systemd_.failures["EnableUnitFiles"] = "org.freedesktop.DBus.Error.AccessDenied";

    VPNConfigurationService::Environment env;
    env.store = std::make_shared<VPNProfileStore>(app / "vpn-profiles.json");
    env.extensionManager = std::shared_ptr<SystemdExtensionManager>(makeManager());
    env.mainBundlePath = app.path;
    env.activationRetryLimit = 2;
    env.firstRetryDelayMs = 20;
    VPNConfigurationService service(env);
    auto termination = std::make_shared<Termination>();
    service.setApplicationTermination(termination);

    // The first request and two retries, then no more.
    ASSERT_TRUE(qtWaitFor([&] { return systemd_.count("EnableUnitFiles") == 3; }, 10000));
    qtRunFor(300);
    EXPECT_EQ(systemd_.count("EnableUnitFiles"), 3);
    EXPECT_TRUE(service.failedToActivate());

    service.deactivateSystemExtension();
    ASSERT_TRUE(qtWaitFor([&] { return !termination->replies.empty(); }, 10000));
    EXPECT_EQ(termination->replies, std::vector<bool>{true});
    EXPECT_EQ(systemd_.count("StopUnit"), 1);
}

#include "systemd_extension_manager_test.moc"
