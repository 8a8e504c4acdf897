// labels: app
// Activation and deactivation against a fake systemd (tests/support/fake_systemd.h) on a private
// bus (a dbus-daemon started for the test), with failures, polkit's question and job results on
// demand.
#include "linux/systemd_extension_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_systemd.h"
#include "tests/support/private_dbus.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "vpn_configuration_service.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

// Unit names are this identifier with .socket or .service appended, as the expected call lists
// show.
constexpr const char* kId = "com.velmora.skyvane.agent.extension";

// The delegate records every callback. answers() counts finished requests, whether they ended with
// a result or an error, and run waits on that count.
struct Events : ISystemExtensionRequestDelegate {
    ReplacementAction actionForReplacingExtension(const SystemExtensionRequest&, const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override {
        // Each question is logged as "existing->replacement". The same version cancels and any
        // other version replaces.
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
    // Without dbus-daemon the test is skipped. The fake systemd is published on its own
    // connection, and an Info.plist with CFBundleVersion 1.0.0 is written to the temporary
    // directory for makeManager to hand to each manager.
    void SetUp() override {
        if (!bus_.start()) GTEST_SKIP() << "needs dbus-daemon";
        const QString error = systemd_.publish(bus_.connect("systemd"));
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        std::ofstream(installed_ / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.0.0</string>"
               "</dict></plist>";
    }

    void TearDown() override { bus_.stop(); }


    QDBusConnection appBus() { return bus_.connect("app"); }

    std::unique_ptr<SystemdExtensionManager> makeManager() {
        return std::make_unique<SystemdExtensionManager>(appBus(), installed_ / "Info.plist");
    }

    // The request is for kId, and its version is 1.0.0 unless one is given.
    static SystemExtensionRequest request(SystemExtensionRequest::Kind kind, const std::string& version = "1.0.0") {
        SystemExtensionRequest r;
        r.kind = kind;
        r.extension.bundleIdentifier = kId;
        r.extension.bundleVersion = version;
        return r;
    }

    // run waits up to 10 s for one more answer than before, so it still works when many requests
    // share events_.
    void run(SystemdExtensionManager& manager, const SystemExtensionRequest& r) {
        size_t before = events_.answers();
        manager.submitRequest(r, &events_);
        ASSERT_TRUE(qtWaitFor([&] { return events_.answers() > before; }, 10000));
    }

    // Calls are written as "method argument", with Subscribe left out. Reload has no argument and
    // so becomes "Reload ".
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

// With the socket not loaded, activation looks up the socket, enables its unit file with force,
// reloads, and starts it in replace mode. It gives result 0 without asking the replacement
// question.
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

// With the socket loaded and the unit active, the delegate is asked about replacement. The same
// version is cancelled, which gives one error and enables nothing.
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
    // For 2.0.0 the service is stopped and the socket started last. The two calls in between are
    // not checked here.
    EXPECT_EQ(m[m.size() - 4], "StopUnit com.velmora.skyvane.agent.extension.service replace");
    EXPECT_EQ(m.back(), "StartUnit com.velmora.skyvane.agent.extension.socket replace");
}

// The fake asks for approval on EnableUnitFiles and StartUnit. The first, non-interactive
// EnableUnitFiles raises requestNeedsUserApproval once and is then repeated with interactive set.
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

// Each case makes one method fail with a D-Bus error name or sets the job result. An empty method
// means only the job result "failed" applies. Only Reload's NoReply lands outside the extension
// domain.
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
    // One manager serves every case, so a failed request must leave it ready for the next one.
    // Failures and errors are reset at the start of each case.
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

// Deactivation makes only one call: it stops the .service unit, with no lookup and no socket
// calls.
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
    // The bundle is laid out under Library/SystemExtensions/<id> with its identifier and version.
    // Every EnableUnitFiles is denied, and the service starts activating without the test asking.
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
    // A limit of 2 with a first delay of 20 ms gives 1 + 2 = 3 EnableUnitFiles calls. The 300 ms
    // that follow leave time for a fourth to show if retries did not stop.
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

    // Once the service has given up, deactivation stops the service unit exactly once and the
    // termination reply is true.
    service.deactivateSystemExtension();
    ASSERT_TRUE(qtWaitFor([&] { return !termination->replies.empty(); }, 10000));
    EXPECT_EQ(termination->replies, std::vector<bool>{true});
    EXPECT_EQ(systemd_.count("StopUnit"), 1);
}
