// labels: app
// The application's side of the extension link over a control socket of the test's own that
// the extension's request router answers: registration (once), values by key with the 2 s bound,
// a link that fails, and the prompt that is always answered once.
#include "ipc_app_delegate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/linux/SkyvaneExtension/ipc_connection.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"

// Tests IPCAppDelegate against a ControlServer that the fixture listens on under
// $VELMORA_ROOT/run/velmora, whose handler passes each request to an IPCConnection playing the
// extension's request router. SetUp writes an Info.plist into the app bundle with the service name
// test.agent, the same name the socket test.agent.sock carries, then builds the delegate over the
// fixture's AppIPCConnection and the bundle path. Tests that need a listener call startExtension
// before registerNow, which spins the Qt event loop until the registration callback fires. While
// `silent` is set, valueForKey requests are parked in `held`, so a test can answer them after the
// delegate has already given up.
VELMORA_QT_TEST_APPLICATION();

namespace {

class ExtensionLink : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_ROOT", root.path.c_str(), 1);
        std::string bundle = app / "Library/SystemExtensions/agent";
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.velmora.skyvane.agent.extension</string><key>NetworkExtension</key><dict>"
               "<key>NEMachServiceName</key><string>test.agent</string></dict></dict></plist>";
        std::filesystem::create_directories(root / "run/velmora");
        // Set on the connection before the delegate is built over it; the 300 ms test passes its
        // own, shorter bound.
        connection.setRequestTimeoutMs(5000);
        delegate = std::make_shared<IPCAppDelegate>(connection, app.path);
    }

    void TearDown() override {
        // server stays null in tests that never call startExtension.
        if (server) server->stop();
        ::unsetenv("VELMORA_ROOT");
    }

    // The extension's router on the socket; valueForKey answers are held back while `silent`.
    void startExtension() {
        server = std::make_unique<ControlServer>(
            [this](const Json::Value& request, const std::string& op, int64_t id,
                   const std::shared_ptr<ControlServer::Connection>& c, ControlServer::Reply reply) {
                if (silent && op == ControlProtocol::kOpValueForKey) {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    // reply and id are captured by value because the answer runs later on the
                    // test's thread, after this handler has returned.
                    held.push_back([reply, id] {
                        Json::Value answer = ControlProtocol::makeAnswer(id);
                        answer["value"] = "late";
                        reply(answer);
                    });
                    return;
                }
                extension.handle(request, op, id, c, reply);
            },
            [](const ucred&, std::string&) { return true; });
        std::string error;
        ASSERT_TRUE(server->listen(root / "run/velmora/test.agent.sock", error)) << error;
    }

    bool registerNow() {
        std::optional<bool> result;
        delegate->registerWithProvider([&](bool ok) { result = ok; });
        // EXPECT rather than ASSERT, so a 10 s timeout records a failure and value_or still
        // returns false.
        EXPECT_TRUE(qtWaitFor([&] { return result.has_value(); }, 10000));
        return result.value_or(false);
    }

    TempDir root, app;
    AppIPCConnection connection;
    IPCConnection extension;
    std::unique_ptr<ControlServer> server;
    std::shared_ptr<IPCAppDelegate> delegate;
    std::atomic<bool> silent{false};
    std::mutex heldMutex;
    std::vector<std::function<void()>> held;
};

}  // namespace

TEST_F(ExtensionLink, RequestBeforeRegistrationIsNotSent) {
    auto begin = std::chrono::steady_clock::now();
    // No registration has happened, so the call must fail within 500 ms instead of waiting out the
    // 5000 ms request timeout.
    EXPECT_FALSE(delegate->requestPropertyForKey("listeningPort"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
}

TEST_F(ExtensionLink, RegisterOnceAndAskForValues) {
    startExtension();
    EXPECT_TRUE(registerNow());
    EXPECT_TRUE(connection.isRegistered());
    EXPECT_EQ(connection.delegate(), delegate);
    EXPECT_EQ(delegate->requestPropertyForKey("listeningPort"), std::optional<std::string>("47197"));
    // A second registration reports success on the same connection.
    EXPECT_TRUE(registerNow());
    // The repeated registration reused the link, so the server still counts one connection.
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(ExtensionLink, SilentExtensionGivesNoneAfterTheWaitAndALateReplyChangesNothing) {
    startExtension();
    ASSERT_TRUE(registerNow());
    silent = true;
    auto begin = std::chrono::steady_clock::now();
    std::optional<std::string> value = delegate->requestPropertyForKey("key", std::chrono::milliseconds(300));
    EXPECT_FALSE(value);
    // The delegate returned no earlier than the 300 ms bound it was given.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    std::vector<std::function<void()>> replies;
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        // Swapping under the lock empties `held`, so the parked answers run outside the mutex the
        // handler takes.
        replies.swap(held);
    }
    // Exactly one request was parked: the single valueForKey that timed out.
    ASSERT_EQ(replies.size(), 1u);
    for (auto& r : replies) r();
    EXPECT_FALSE(value);
}

TEST_F(ExtensionLink, FailedRegistrationLeavesTheLinkUnregisteredAndCanBeRepeated) {
    EXPECT_FALSE(registerNow());  // nothing listens yet
    EXPECT_FALSE(connection.isRegistered());
    startExtension();
    EXPECT_TRUE(registerNow());
    // The extension going away ends the registration at the next request.
    server->stop();
    EXPECT_FALSE(delegate->requestPropertyForKey("key"));
    // The end of the registration shows up asynchronously, so the test waits on the event loop
    // instead of checking once.
    EXPECT_TRUE(qtWaitFor([&] { return !connection.isRegistered(); }));
}

TEST_F(ExtensionLink, PromptIsAlwaysAnsweredOnce) {
    const std::vector<std::map<std::string, std::string>> flows = {
        {}, {{"localPort", "5000"}}, {{"remoteAddress", "192.0.2.1"}}, {{"localPort", "5000"}, {"remoteAddress", "192.0.2.1"}}};
    for (const auto& flow : flows) {
        int answers = 0;
        bool allowed = false;
        delegate->promptUserWithAboutFlow(flow, [&](bool ok) {
            ++answers;
            allowed = ok;
        });
        // The callback must already have run when promptUserWithAboutFlow returns; flow.size() in
        // the message tells which flow failed.
        EXPECT_EQ(answers, 1) << flow.size();
        EXPECT_TRUE(allowed);
    }
}
