// labels: app
// VPNConfigurationService with the profile file in a temporary folder and fakes for the tunnel's
// connection, the activation manager and the parts of the application it calls.
#include "vpn_configuration_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/log_wrapper.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

// Records every submitted request in order but keeps only the latest delegate. Tests answer a
// request by calling the service's delegate methods themselves, passing requests[0] or
// requests.back().
class FakeExtensionManager : public ISystemExtensionManager {
public:
    void submitRequest(const SystemExtensionRequest& request, ISystemExtensionRequestDelegate* d) override {
        requests.push_back(request);
        delegate = d;
    }
    // Adds the result of the kind comparison for each recorded request. For example, one
    // activation followed by one deactivation gives 1 for either kind.
    size_t count(SystemExtensionRequest::Kind kind) const {
        size_t n = 0;
        for (const auto& r : requests) n += r.kind == kind;
        return n;
    }
    std::vector<SystemExtensionRequest> requests;
    ISystemExtensionRequestDelegate* delegate = nullptr;
};

// Records each answer the service gives to a pending quit, in order. An empty list means no answer
// was given.
struct FakeTermination : IApplicationTermination {
    void replyToApplicationShouldTerminate(bool yes) override { replies.push_back(yes); }
    std::vector<bool> replies;
};

// Provider identifier the service is expected to put into its own profile and to submit for
// activation. Profiles saved with any other provider count as foreign.
constexpr const char* kOurs = "com.velmora.skyvane.agent.extension";
// Written into the extension bundle by SetUp. Its identifier and version are what the activation
// request is checked to carry.
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.velmora.skyvane.agent.extension</string>
<key>CFBundleVersion</key><string>1.0.0</string>
<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>test.agent</string></dict>
</dict></plist>
)";

class VPNConfigurationServiceTest : public ::testing::Test {
protected:
    // Lays out exactly one extension bundle under the application folder;
    // BrokenApplicationBundleIsFatal deletes parts of it again. The profile file sits in a config
    // subfolder that does not exist yet, so the first save has to create it. Capturing at trace
    // level lets logged() match informational lines as well as errors.
    void SetUp() override {
        std::string bundle = dir / "app/Library/SystemExtensions/com.velmora.skyvane.agent.extension";
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist") << kInfoPlist;
        store = std::make_shared<VPNProfileStore>(dir / "config/vpn-profiles.json");
        capture = LogCapture::install(LL_TRACE);
    }

    // Builds a service wired to the fakes. Activation runs on creation only when activate is true.
    // The session factory files each session under its profile identifier so session() can find
    // the one behind the current tunnel. Fatal messages are collected instead of ending the
    // process. A retry limit of 3 and a 5 ms first delay keep the retry test short.
    std::unique_ptr<VPNConfigurationService> make(bool activate = false) {
        VPNConfigurationService::Environment env;
        env.store = store;
        env.makeSession = [this](const TunnelProfile& p) {
            auto s = std::make_shared<FakeSession>();
            sessions[p.identifier] = s;
            return s;
        };
        env.extensionManager = manager;
        env.mainBundlePath = dir / "app";
        env.fatal = [this](const std::string& message) { fatal.push_back(message); };
        env.activationRetryLimit = 3;
        env.firstRetryDelayMs = 5;
        env.activateOnCreation = activate;
        auto service = std::make_unique<VPNConfigurationService>(env);
        service->setKelvoConfigSource(config);
        service->setTrayControl(tray);
        service->setStatusItem(statusItem);
        service->setApplicationTermination(termination);
        return service;
    }

    // Writes straight through the store, bypassing the service, to set up duplicate or foreign
    // profiles. Each profile starts from the service's own template and differs only in its
    // provider identifier.
    void saveProfiles(const std::vector<std::string>& providers) {
        for (const auto& provider : providers) {
            TunnelProfile p = VPNConfigurationService::makeManager();
            p.protocolConfiguration->providerBundleIdentifier = provider;
            store->save(p, [](auto error) { ASSERT_FALSE(error); });
        }
    }

    // Reads the file back through the store, so tests see what was really saved. A failed load
    // counts as zero.
    size_t storedCount() {
        size_t n = 0;
        store->loadAll([&](auto profiles, auto) { n = profiles ? profiles->size() : 0; });
        return n;
    }

    // Compares whole lines of the wrapper's module exactly, so expected texts must include any
    // "ERROR: " prefix.
    bool logged(const std::string& text) {
        for (const auto& line : capture->texts(LogWrapper::kModule))
            if (line == text) return true;
        return false;
    }

    // Usable only once the service holds a tunnel whose session came from makeSession. at() throws
    // for an identifier that was never recorded.
    FakeSession& session() { return *sessions.at(service->tunnel()->profile.identifier); }

    TempDir dir;
    std::shared_ptr<VPNProfileStore> store;
    std::shared_ptr<FakeExtensionManager> manager = std::make_shared<FakeExtensionManager>();
    std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
    std::shared_ptr<FakeTermination> termination = std::make_shared<FakeTermination>();
    // One fake per profile identifier. A later makeSession call for the same profile replaces the
    // earlier entry.
    std::map<std::string, std::shared_ptr<FakeSession>> sessions;
    std::vector<std::string> fatal;
    std::shared_ptr<LogCapture> capture;
    std::unique_ptr<VPNConfigurationService> service;
};

// calls lets a test check that the completion ran exactly once. notInstalled and error hold the
// values from its last run.
struct RefreshResult {
    int calls = 0;
    bool notInstalled = false;
    std::optional<PlatformError> error;
};

// The result is read straight after refresh returns, so only a completion that ran synchronously
// is seen. Otherwise calls stays 0.
RefreshResult refresh(VPNConfigurationService& s) {
    RefreshResult r;
    s.refresh([&](auto error, bool notInstalled) {
        ++r.calls;
        r.error = error;
        r.notInstalled = notInstalled;
    });
    return r;
}

// Starts from a sentinel error, so a completion that never runs reads as a failure. A completion
// without an error sets nullopt, so EXPECT_FALSE(install(...)) means it ran and succeeded.
std::optional<PlatformError> install(VPNConfigurationService& s) {
    std::optional<PlatformError> result = PlatformError{"unset", -1, ""};
    s.installProfile([&](auto error) { result = error; });
    return result;
}

}  // namespace

// With no stored profile, refresh reports notInstalled and the status text is "Unknown". Install
// builds the profile with the fixed properties checked below. isInstalled turns true only after
// the next refresh reads the profile back. A further install writes nothing, as the unchanged
// count of 1 shows.
TEST_F(VPNConfigurationServiceTest, NoProfileInstallsOneWithTheFixedProperties) {
    service = make();
    RefreshResult r = refresh(*service);
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.notInstalled);
    EXPECT_FALSE(service->hasManager());
    EXPECT_EQ(service->connectionStatusString(), "Unknown");

    EXPECT_FALSE(install(*service));
    ASSERT_TRUE(service->hasManager());
    EXPECT_FALSE(service->isInstalled());  // only the next refresh says so
    const TunnelProfile& p = service->tunnel()->profile;
    EXPECT_EQ(p.localizedDescription, "Velmora Skyvane Exchange");
    EXPECT_TRUE(p.enabled);
    EXPECT_FALSE(p.onDemandEnabled);
    EXPECT_EQ(p.protocolConfiguration->providerBundleIdentifier, std::optional<std::string>(kOurs));
    EXPECT_EQ(p.protocolConfiguration->serverAddress, "Kelvo Network");
    EXPECT_TRUE(p.protocolConfiguration->excludeLocalNetworks);
    EXPECT_TRUE(p.protocolConfiguration->enforceRoutes);
    EXPECT_FALSE(p.protocolConfiguration->includeAllNetworks);
    EXPECT_FALSE(p.protocolConfiguration->disconnectOnSleep);

    r = refresh(*service);
    EXPECT_FALSE(r.notInstalled);
    EXPECT_TRUE(service->isInstalled());
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_FALSE(install(*service));  // trusted now: nothing saved
    EXPECT_EQ(storedCount(), 1u);
}

// Three profiles with our provider are more than one. Refresh removes all of them instead of
// keeping one, and reports notInstalled without an error. The later install writes a single fresh
// profile.
TEST_F(VPNConfigurationServiceTest, ThreeDuplicatesAreAllRemovedAndOneIsInstalledAfresh) {
    saveProfiles({kOurs, kOurs, kOurs});
    service = make();
    RefreshResult r = refresh(*service);
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.notInstalled);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(service->hasManager());
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_TRUE(logged("VPNConfigurationService: refresh: Too many profiles installed, count: 3"));
    EXPECT_FALSE(install(*service));
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_TRUE(service->hasManager());
}

// A profile with another provider makes refresh report installed, yet the service takes no manager
// from it. A start therefore finds no usable tunnel: it logs an error and shows the connection
// alert, while the foreign entry stays in the file.
TEST_F(VPNConfigurationServiceTest, ForeignProfileCountsAsInstalledButTheStartFailsWithTheAlert) {
    saveProfiles({"org.example.other"});
    service = make();
    RefreshResult r = refresh(*service);
    EXPECT_FALSE(r.notInstalled);
    EXPECT_TRUE(service->isInstalled());
    EXPECT_FALSE(service->hasManager());
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return !statusItem->alerts.empty(); }));
    EXPECT_EQ(statusItem->alerts[0].first, "Kelvo Client Connection Failed");
    EXPECT_EQ(statusItem->alerts[0].second,
              "Restart computer and try again. Reinstall Kelvo Client if the problem persists.");
    EXPECT_TRUE(logged("ERROR: VPNConfigurationService: startTunnel: tunnel is invalid"));
    EXPECT_EQ(storedCount(), 1u);  // the foreign profile is left alone
}

// kelvoConfig is passed only when the config source has a value. LogLevel is passed only when the
// tray reports an update and also has a level, and it is wrapped as a small JSON object. With
// neither, the start carries an empty map.
TEST_F(VPNConfigurationServiceTest, StartOptionsFollowTheConfigurationAndTheUserLevel) {
    struct Case {
        std::optional<std::string> config;
        bool update;
        std::optional<std::string> level;
        TunnelStartOptionMap expected;
    };
    const std::string cfg = R"({"kelvo_token":"dA==","kvsg_ip":"198.51.100.10"})";
    const std::vector<Case> cases = {
        {cfg, true, "info", {{"kelvoConfig", cfg}, {"LogLevel", R"({"logLevel":"info"})"}}},
        {std::nullopt, true, "debug", {{"LogLevel", R"({"logLevel":"debug"})"}}},
        {cfg, false, "info", {{"kelvoConfig", cfg}}},
        {cfg, true, std::nullopt, {{"kelvoConfig", cfg}}},
        {std::nullopt, false, std::nullopt, {}},
    };
    service = make();
    ASSERT_FALSE(install(*service));
    int n = 0;
    for (const Case& c : cases) {
        config->config = c.config;
        tray->update = c.update;
        tray->level = c.level;
        service->startTunnel();
        ++n;
        // Waits until the session has recorded n starts, so back() is the start made for this
        // case.
        ASSERT_TRUE(qtWaitFor([&] { return static_cast<int>(session().starts.size()) == n; }));
        EXPECT_EQ(session().starts.back(), c.expected) << n;
    }
    // Each accepted start runs the IPC client and, after the gateway wait, CONNECT_CLIENT.
    EXPECT_EQ(tray->ipcStarts, n);
    EXPECT_EQ(tray->connects, n);
    EXPECT_EQ(statusItem->waits, std::vector<bool>(static_cast<size_t>(n), false));
}

// A start error other than the dropped-start code is logged at error level with its description
// and shows the startup alert. Neither the IPC client nor CONNECT_CLIENT follows.
TEST_F(VPNConfigurationServiceTest, RefusedStartShowsTheStartupAlertAndStartsNothingElse) {
    service = make();
    ASSERT_FALSE(install(*service));
    session().startError = PlatformError{"com.velmora.skyvane.agent.extension", 1, "No Configuration"};
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return !statusItem->alerts.empty(); }));
    EXPECT_EQ(statusItem->alerts[0].first, "Kelvo Client Startup Failed");
    EXPECT_TRUE(logged("ERROR: VPNConfigurationService: failed to start tunnel: No Configuration"));
    EXPECT_EQ(tray->ipcStarts, 0);
    EXPECT_EQ(tray->connects, 0);
}

// The connection drops a start that a stop overtook: nothing failed.
TEST_F(VPNConfigurationServiceTest, AStartDroppedForAStopIsNoFailure) {
    service = make();
    ASSERT_FALSE(install(*service));
    session().startError =
        PlatformError{ControlSocketSession::kErrorDomain, ControlSocketSession::kStartDropped, "a stop came first"};
    // Drops the lines logged by the installation, so the level check below covers only this start.
    capture->clear();
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return session().starts.size() == 1; }));
    EXPECT_TRUE(logged("VPNConfigurationService: startTunnel: the start was dropped: a stop came first"));
    EXPECT_TRUE(statusItem->alerts.empty());
    // Every captured line is checked, since a dropped start must not log an error anywhere, not
    // merely skip the alert.
    for (const auto& line : capture->lines()) EXPECT_NE(line.level, LL_ERROR) << line.text;
    EXPECT_EQ(tray->ipcStarts, 0);
}

TEST_F(VPNConfigurationServiceTest, AStopOrASignOutBeforeTheStartRequestWentOutTakesTheStartBack) {
    service = make();
    ASSERT_FALSE(install(*service));
    // Asked for, then overtaken by a stop before the request went out.
    service->startTunnel();
    int stopped = 0;
    service->stopTunnel([&] { ++stopped; });
    // The stop's completion has already run by the time stopTunnel returns.
    EXPECT_EQ(stopped, 1);
    ASSERT_TRUE(qtWaitFor([&] { return logged("VPNConfigurationService: startTunnel: a stop came first; the tunnel is not started"); }));
    // Asked for while a sign-out has begun.
    config->mayStart = false;
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return logged("VPNConfigurationService: startTunnel: signed out meanwhile; the tunnel is not started"); }));
    // Neither withdrawn start reached the session.
    EXPECT_TRUE(session().starts.empty());
    EXPECT_EQ(tray->ipcStarts, 0);
    // A start asked for after the stop, while signed in, goes out.
    config->mayStart = true;
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return session().starts.size() == 1; }));
    EXPECT_EQ(tray->connects, 1);
}

// Only Connecting, Connected and Reasserting lead to a stop. Each stop also records one disconnect
// on the status item, so both counters move together. The status is streamed as its number so that
// a failure names the row.
TEST_F(VPNConfigurationServiceTest, StopIfConnectedOnlyInTheActiveStates) {
    service = make();
    ASSERT_FALSE(install(*service));
    const std::vector<std::pair<NEVPNStatus, bool>> table = {
        {NEVPNStatus::Invalid, false},    {NEVPNStatus::Disconnected, false}, {NEVPNStatus::Connecting, true},
        {NEVPNStatus::Connected, true},   {NEVPNStatus::Reasserting, true},   {NEVPNStatus::Disconnecting, false},
    };
    int stops = 0;
    for (const auto& [status, stopped] : table) {
        session().setStatus(status);
        service->stopTunnelIfConnected();
        stops += stopped;
        EXPECT_EQ(session().stops, stops) << static_cast<int>(status);
        EXPECT_EQ(statusItem->disconnects, stops) << static_cast<int>(status);
    }
}

// The test expects one statusDidChange signal for each of the six rows. describeVPNStatus takes a
// raw number: 0 gives "Invalid", although the connection text for Invalid is "Unknown", and a
// number outside the table, such as 9, gives "Unknown".
TEST_F(VPNConfigurationServiceTest, StatusTexts) {
    service = make();
    ASSERT_FALSE(install(*service));
    const std::vector<std::pair<NEVPNStatus, std::string>> table = {
        {NEVPNStatus::Invalid, "Unknown"},          {NEVPNStatus::Disconnected, "Disconnected"},
        {NEVPNStatus::Connecting, "Connecting"},    {NEVPNStatus::Connected, "Connected"},
        {NEVPNStatus::Reasserting, "Reconnecting"}, {NEVPNStatus::Disconnecting, "Disconnecting"},
    };
    std::vector<int> signalled;
    QObject::connect(service.get(), &VPNConfigurationService::statusDidChange, [&](int s) { signalled.push_back(s); });
    for (const auto& [status, text] : table) {
        session().setStatus(status);
        EXPECT_EQ(service->connectionStatusString(), text);
        EXPECT_EQ(service->connectionStatus(), static_cast<int>(status));
    }
    EXPECT_EQ(signalled.size(), table.size());
    EXPECT_EQ(describeVPNStatus(0), "Invalid");
    EXPECT_EQ(describeVPNStatus(4), "Reconnecting");
    EXPECT_EQ(describeVPNStatus(9), "Unknown");
}

// Without a profile, a plain message is only logged. The wakeup first installs the profile and
// then sends "Wakeup". The fake answers with no response, and that is logged, not treated as a
// failure.
TEST_F(VPNConfigurationServiceTest, WakeupInstallsAMissingProfileAndSendsOnce) {
    service = make();
    service->sendMessageToTunnel();  // no profile: only logged
    EXPECT_TRUE(logged("VPNConfigurationService: sendMessageToTunnel: invalid tunnel?.connection"));
    service->sendWakeupMessageToTunnel();
    ASSERT_TRUE(service->hasManager());
    EXPECT_EQ(session().messages, std::vector<std::string>{"Wakeup"});
    EXPECT_TRUE(logged("VPNConfigurationService: sendWakeupMessageToTunnel: Received a nil response from the provider"));
    service->sendMessageToTunnel();
    EXPECT_EQ(session().messages, (std::vector<std::string>{"Wakeup", "Hello Provider"}));

    // An unusable connection after the installation ends at the error line, without a loop.
    session().setStatus(NEVPNStatus::Invalid);
    service->sendWakeupMessageToTunnel();
    // Still two messages: the Invalid status stops the wakeup before anything is sent.
    EXPECT_EQ(session().messages.size(), 2u);
}

// ---- activation ----

TEST_F(VPNConfigurationServiceTest, CreationSubmitsTheActivationAndCompletionMakesTheProfile) {
    // make(true) submits the activation on creation. The wait gives the queued submission a chance
    // to run.
    service = make(true);
    std::vector<int> results;
    QObject::connect(service.get(), &VPNConfigurationService::systemExtensionRequestResult,
                     [&](int r) { results.push_back(r); });
    ASSERT_TRUE(qtWaitFor([&] { return manager->requests.size() == 1; }));
    const SystemExtensionRequest& request = manager->requests[0];
    EXPECT_EQ(request.kind, SystemExtensionRequest::Kind::Activation);
    EXPECT_EQ(request.extension.bundleIdentifier, kOurs);
    EXPECT_EQ(request.extension.bundleVersion, "1.0.0");

    // The same version gives Cancel. A different version, 0.9.0 against the bundle's 1.0.0, gives
    // Replace.
    ExtensionProperties same = request.extension, other = request.extension;
    other.bundleVersion = "0.9.0";
    EXPECT_EQ(service->actionForReplacingExtension(request, same, request.extension), ReplacementAction::Cancel);
    EXPECT_EQ(service->actionForReplacingExtension(request, other, request.extension), ReplacementAction::Replace);
    service->requestNeedsUserApproval(request);
    EXPECT_TRUE(logged("VPNConfigurationService: activation request needs user approval"));

    // Result 0 emits the result signal and saves the profile.
    service->requestDidFinishWithResult(request, 0);
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(storedCount(), 1u);
    // Another completion finds the enabled profile and stops early.
    service->requestDidFinishWithResult(request, 0);
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(storedCount(), 1u);
}

// Result 1 is reported but saves nothing, and a later finish with 7 emits nothing. This failure
// with code 11 in the extension error domain is reported as result 0 and goes on to install the
// profile. No retry is scheduled: after 50 ms there is still one request.
TEST_F(VPNConfigurationServiceTest, CancelledReplacementGoesOnToTheProfileAndRestartResultOnlyNotifies) {
    service = make();
    std::vector<int> results;
    QObject::connect(service.get(), &VPNConfigurationService::systemExtensionRequestResult,
                     [&](int r) { results.push_back(r); });
    service->installSystemExtension();
    ASSERT_EQ(manager->requests.size(), 1u);
    service->requestDidFinishWithResult(manager->requests[0], 1);
    EXPECT_EQ(results, std::vector<int>{1});
    EXPECT_EQ(storedCount(), 0u);
    service->requestDidFinishWithResult(manager->requests[0], 7);
    EXPECT_EQ(results, std::vector<int>{1});

    service->requestDidFailWithError(manager->requests[0], PlatformError{kOSSystemExtensionErrorDomain, 11, "cancelled"});
    EXPECT_EQ(results, (std::vector<int>{1, 0}));
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_FALSE(service->failedToActivate());
    qtRunFor(50);
    EXPECT_EQ(manager->requests.size(), 1u);  // no new request
}

// Each failure schedules a retry, which the loop waits up to 300 ms for. With a limit of 3, the
// first request plus three retries makes four. The fourth and fifth failures add none, and
// failedToActivate becomes true.
TEST_F(VPNConfigurationServiceTest, FailedActivationIsRetriedABoundedNumberOfTimesThenInstallsTheProfile) {
    service = make();
    service->installSystemExtension();
    // Every failure, of either kind, leads to a later request until the limit (3) is reached.
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(manager->requests.empty());
        PlatformError error = i % 2 ? PlatformError{"org.freedesktop.DBus", 1, "no bus"}
                                    : PlatformError{kOSSystemExtensionErrorDomain, 13, "refused"};
        size_t before = manager->requests.size();
        service->requestDidFailWithError(manager->requests.back(), error);
        // The wait's result is ignored because, in the last rounds, no new request comes and the
        // wait times out.
        qtWaitFor([&] { return manager->requests.size() > before; }, 300);
    }
    EXPECT_EQ(manager->requests.size(), 4u);
    EXPECT_TRUE(service->failedToActivate());
    // The failure line names domain and code; the description has a line of its own.
    EXPECT_TRUE(qtWaitFor([&] {
        return logged("ERROR: VPNConfigurationService: activation request failed, error: OSSystemExtensionErrorDomain, 13");
    }, 2000));
    EXPECT_TRUE(logged("ERROR: VPNConfigurationService: activation request failed, error: org.freedesktop.DBus, 1"));
    EXPECT_TRUE(logged("VPNConfigurationService: activation request failed: refused"));

    // A later success after a failure also installs the profile (and the retry count starts again).
    service->installSystemExtension();
    service->requestDidFinishWithResult(manager->requests.back(), 0);
    EXPECT_TRUE(service->hasManager());
    EXPECT_EQ(storedCount(), 1u);
}

// The first failure leaves a retry pending. Deactivating submits one deactivation request, and
// after 100 ms there is still only the original activation. A failed deactivation clears
// deactivating without answering the quit; a successful one answers true once.
TEST_F(VPNConfigurationServiceTest, QuittingDeactivatesAnswersTheTerminationAndStopsRetries) {
    service = make();
    service->installSystemExtension();
    service->requestDidFailWithError(manager->requests.back(), PlatformError{kOSSystemExtensionErrorDomain, 1, "x"});
    // A retry is pending; quitting cancels it.
    service->deactivateSystemExtension();
    EXPECT_TRUE(service->deactivating());
    ASSERT_EQ(manager->count(SystemExtensionRequest::Kind::Deactivation), 1u);
    qtRunFor(100);
    EXPECT_EQ(manager->count(SystemExtensionRequest::Kind::Activation), 1u);

    // A failed deactivation does not reply and submits nothing.
    service->requestDidFailWithError(manager->requests.back(), PlatformError{kOSSystemExtensionErrorDomain, 1, "x"});
    EXPECT_FALSE(service->deactivating());
    qtRunFor(100);
    EXPECT_EQ(manager->count(SystemExtensionRequest::Kind::Activation), 1u);
    EXPECT_TRUE(termination->replies.empty());

    service->deactivateSystemExtension();
    service->requestDidFinishWithResult(manager->requests.back(), 0);
    EXPECT_EQ(termination->replies, std::vector<bool>{true});
}

// With the bundle gone but SystemExtensions still present, the message is "Failed to find any".
// With Library removed, the folder listing itself fails. The fatal callback returns here, so each
// call gives one message, and no request is ever submitted.
TEST_F(VPNConfigurationServiceTest, BrokenApplicationBundleIsFatal) {
    std::filesystem::remove_all(dir / "app/Library/SystemExtensions/com.velmora.skyvane.agent.extension");
    service = make();
    service->installSystemExtension();
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0], "extensionBundle: Failed to find any system extensions");
    std::filesystem::remove_all(dir / "app/Library");
    service->installSystemExtension();
    ASSERT_EQ(fatal.size(), 2u);
    // rfind at position 0 checks only the prefix, since the rest of the message is a path.
    EXPECT_EQ(fatal[1].rfind("extensionBundle: Failed to get the contents of file://", 0), 0u) << fatal[1];
    EXPECT_TRUE(manager->requests.empty());
}
