// The status item with fakes around it: the sign-in manager, the user notifications, the windows
// and a VPN service over a profile file of the test's and fake tunnel connections.
#pragma once

#include <QApplication>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/SkyvaneExtension/net_monitor.h"
#include "status_item_manager.h"
#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"
#include "vpn_profile_store.h"

// A widgets application (the tray icon and its menu need one) before any test runs.
inline QApplication& widgetsTestApp() {
    // QApplication keeps references to argc and argv, so both are static and outlive it. The
    // application is made on the first call and never deleted, so every fixture in the process
    // shares it.
    static int argc = 1;
    static char name[] = "velmora_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Keeps every notification in the order posted, and tests check them by index: a second post lands
// at posted[1].
struct FakeNotifier : IUserNotifier {
    void postUserNotification(const std::string& title, const std::string& body, bool sound, bool alertAsNeeded) override {
        posted.push_back({title, body, sound, alertAsNeeded});
    }
    std::vector<UserMessage> posted;
};

// Records each requested identifier even when refuse is set. In that case no window is made and
// nullptr is returned. A made window deletes itself when closed.
struct FakeWindows : IWindowFactory {
    QWidget* instantiateController(const std::string& identifier) override {
        made.push_back(identifier);
        if (refuse) return nullptr;
        auto* window = new QWidget;
        window->setObjectName(QString::fromStdString(identifier));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(320, 200);
        return window;
    }
    std::vector<std::string> made;
    bool refuse = false;
};

// Never calls back, so the reachability monitors made in the constructor never see a network path.
struct NoPath : IPathSource {
    void start(std::function<void(const NetworkPath&)>) override {}
    void cancel() override {}
};

class StatusItemFixture {
public:
    // The log capture is installed in the initializer so that construction is logged too. Each
    // session the VPN service makes is kept under its profile identifier for session().
    // environment is only filled here, so tests may change its fields before make() hands it to a
    // new StatusItemManager.
    StatusItemFixture() : capture(LogCapture::install(LL_TRACE)) {
        widgetsTestApp();
        VPNConfigurationService::Environment env;
        env.store = std::make_shared<VPNProfileStore>(dir / "vpn-profiles.json");
        env.makeSession = [this](const TunnelProfile& p) {
            auto s = std::make_shared<FakeSession>();
            sessions[p.identifier] = s;
            return s;
        };
        env.extensionManager = std::make_shared<NoActivation>();
        env.fatal = [](const std::string&) {};
        env.activateOnCreation = false;
        vpn = std::make_unique<VPNConfigurationService>(env);
        environment.vpnManager = vpn.get();
        environment.authManager = auth;
        environment.pushManager = notifier;
        environment.windows = windows;
        environment.makeReachability = [] { return std::make_shared<NetMonitor>(std::make_shared<NoPath>()); };
    }
    // The manager goes first, then every top-level widget left behind, such as alert boxes, so a
    // later test does not find them.
    ~StatusItemFixture() {
        manager.reset();
        for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    }

    // Each call replaces the previous manager, and awakeFromNib runs before any test touches the
    // new one.
    StatusItemManager& make() {
        manager = std::make_shared<StatusItemManager>(environment);
        manager->awakeFromNib();
        return *manager;
    }

    // Installs the profile and shows the tunnel with the status.
    void connectTunnel(NEVPNStatus status) {
        // installProfile completes asynchronously. Its error is ignored and the wait gives up
        // after 5 s, after which session() throws if no session was made for the tunnel's profile.
        bool done = false;
        vpn->installProfile([&](std::optional<PlatformError>) { done = true; });
        qtWaitFor([&] { return done; }, 5000);
        session().setStatus(status);
        manager->updateStatusMenu();
    }

    FakeSession& session() { return *sessions.at(vpn->tunnel()->profile.identifier); }

    // Both this and count compare whole captured lines of the wrapper's module, so a partial match
    // does not count.
    bool logged(const std::string& text) {
        for (const auto& line : capture->texts(LogWrapper::kModule))
            if (line == text) return true;
        return false;
    }
    int count(const std::string& text) {
        int n = 0;
        for (const auto& line : capture->texts(LogWrapper::kModule)) n += line == text;
        return n;
    }

    std::shared_ptr<LogCapture> capture;
    TempDir dir;
    std::map<std::string, std::shared_ptr<FakeSession>> sessions;
    // environment.vpnManager holds a raw pointer to this service, which is made in the constructor
    // and must outlive the manager.
    std::unique_ptr<VPNConfigurationService> vpn;
    std::shared_ptr<FakeAuthSession> auth = std::make_shared<FakeAuthSession>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    StatusItemManager::Environment environment;
    std::shared_ptr<StatusItemManager> manager;
};
