// labels: tsan
// The application's IPC client thread against the agent's real IPC server on loopback, and against
// bare listeners for broken and silent agents.
#include "platform/linux/KelvoClient/Source Files/tray_ipc_client_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/linux/KelvoClient/Source Files/SetupObserver.h"
#include "tests/support/log_capture.h"
#include "tests/support/tray_link_fixture.h"

namespace {

using namespace traylink;
using S = TravoIpcService;

// The thread checks that the listener is owned by the current user and polls in 20 ms slices. Its
// service has no error pause. The pause hook records each requested backoff but sleeps only 5 ms,
// so backoff values can be checked without real waits.
class ClientThread : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        logs = LogCapture::install(LL_DEBUG);
        thread = std::make_unique<TrayIpcClientThread>();
        thread->setRequiredListenerOwner(::getuid());
        thread->setPollSlice(20ms);
        thread->setServiceSetup([](TravoIpcService& s) { s.setErrorPause(0ms); });
        thread->setPause([this](std::chrono::milliseconds ms) {
            {
                // The hook runs on the client thread while the test reads the vector, so both
                // sides take pauseMutex.
                std::lock_guard<std::mutex> lock(pauseMutex);
                pauses.push_back(ms.count());
            }
            std::this_thread::sleep_for(5ms);
        });
    }
    void TearDown() override {
        // The thread is stopped and joined before it is destroyed, and the agent is stopped only
        // after that.
        thread->exitThread = true;
        thread->wait();
        thread.reset();
        agent.stop();
    }
    std::vector<long> takePauses() {
        std::lock_guard<std::mutex> lock(pauseMutex);
        // Returns a copy, so the caller can look through it without holding the lock.
        return pauses;
    }
    bool logged(const std::string& text, const char* module = "TrayIpcClientThread") {
        // Matches a substring in any line captured for the given module.
        for (const auto& t : logs->texts(module))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t loggedCount(const std::string& text) {
        size_t n = 0;
        for (const auto& t : logs->texts("TrayIpcClientThread"))
            n += t == text ? 1 : 0;
        return n;
    }

    // Starts the thread and returns the agent's end of its connection, once it is up; null when none came.
    std::unique_ptr<TCPSocket> connectTo(BareAgent& bare) {
        thread->start();
        auto conn = bare.accept();
        // An accepted socket whose client never reports connected is dropped, so the caller's
        // assertion fails instead of using a half-open link.
        if (conn && !eventually([&] { return thread->connected.load(); }))
            conn.reset();
        return conn;
    }

    std::shared_ptr<IGatewayClassFactory> agentFactory = std::make_shared<NullClassFactory>();
    std::shared_ptr<LogCapture> logs;
    RecordingObserver observer;
    Agent agent;
    std::unique_ptr<TrayIpcClientThread> thread;
    std::mutex pauseMutex;
    std::vector<long> pauses;
};

// Against the real server, each agent message becomes one notification. Some are delivered async,
// such as the greeting and alerts, and some are not, such as state reports and plain
// notifications.
TEST_F(ClientThread, EveryAgentMessageBecomesItsNotification) {
    agent.start();
    thread->start();
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));
    // The greeting of the new connection.
    ASSERT_TRUE(eventually([&] { return observer.count(ID_TRAY_COMMAND) == 1; }));
    EXPECT_GE(observer.count(ID_UPDATE_STATUS), 1u);
    EXPECT_EQ(observer.last(ID_TRAY_COMMAND).notification.getMessage(), "kelvo");
    EXPECT_TRUE(observer.last(ID_TRAY_COMMAND).async);

    ASSERT_TRUE(agent.server->sendStateInfo(3));
    ASSERT_TRUE(eventually([&] { return observer.count(ID_REPORT_CURRENT_STATE) == 1; }));
    EXPECT_EQ(observer.last(ID_REPORT_CURRENT_STATE).notification.getState(), 3);
    EXPECT_FALSE(observer.last(ID_REPORT_CURRENT_STATE).async);

    ASSERT_TRUE(agent.server->sendDisplayMessage("Title", "Body", IIpcServer::MESSAGE_TYPE_ALERT, 5));
    ASSERT_TRUE(eventually([&] { return observer.count(ID_DISPLAY_MESSAGE) == 1; }));
    auto alert = observer.last(ID_DISPLAY_MESSAGE);
    EXPECT_EQ(alert.notification.getTitle(), "Title");
    EXPECT_EQ(alert.notification.getMessage(), "Body");
    EXPECT_TRUE(alert.notification.getAlert());
    EXPECT_TRUE(alert.async);

    ASSERT_TRUE(agent.server->sendDisplayMessage("T2", "B2", IIpcServer::MESSAGE_TYPE_NOTIFICATION, 5));
    ASSERT_TRUE(eventually([&] { return observer.count(ID_DISPLAY_MESSAGE) == 2; }));
    EXPECT_FALSE(observer.last(ID_DISPLAY_MESSAGE).notification.getAlert());
    EXPECT_FALSE(observer.last(ID_DISPLAY_MESSAGE).async);

    // Messages the thread only logs.
    ASSERT_TRUE(agent.server->sendTrayCommandResponse("echoed"));
    ASSERT_TRUE(agent.server->sendServerInfo("host", 9));
    ASSERT_TRUE(agent.server->sendTrayDiagnostics("diag"));
    EXPECT_TRUE(eventually([&] {
        // The expected text "not handled: 4" is taken as logged and is not interpreted here.
        return logged("TRAY_COMMAND_RESPONSE_ECHO received, response = echoed") &&
               logged("REPORT_CONNECTION_INFORMATION not handled in tTray") &&
               logged("TravoIpcService: message not handled: 4");
    }));
    // Messages that are only logged do not drop the link.
    EXPECT_TRUE(thread->connected.load());
}

TEST_F(ClientThread, StatusMessagesFromABareAgent) {
    BareAgent bare;
    auto conn = connectTo(bare);
    ASSERT_TRUE(conn);
    S agentSide(agentFactory, conn.get());
    // Of the three flags, only SERVER_STATUS raises an update notification, so the count rises by
    // exactly one. The other two are only logged.
    size_t before = observer.count(ID_UPDATE_STATUS);
    ASSERT_TRUE(agentSide.sendFlag(S::SERVER_STATUS, 1));
    ASSERT_TRUE(agentSide.sendFlag(S::AUTHENTICATION_STATUS, 1));
    ASSERT_TRUE(agentSide.sendFlag(S::RESTART_STATUS, 1));
    EXPECT_TRUE(eventually([&] {
        return observer.count(ID_UPDATE_STATUS) == before + 1 && logged("TravoIpcService:AUTHENTICATION_STATUS received.") &&
               logged("TravoIpcService:RESTART_STATUS received.");
    }));
}

TEST_F(ClientThread, AgentGoneEndsTheRunAndARestartReconnectsWhenItIsBack) {
    uint16_t port = agent.start();
    thread->start();
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));

    agent.stop();
    // When the agent goes away, the thread ends its run by itself. It sets exitThread, releases
    // its service and asks for no backoff pause.
    ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
    EXPECT_TRUE(thread->exitThread.load());
    EXPECT_FALSE(thread->getClientIPC());
    EXPECT_FALSE(thread->connected.load());
    EXPECT_TRUE(takePauses().empty());

    // Started again with nothing listening: refused attempts with growing pauses.
    thread->start();
    ASSERT_TRUE(eventually([&] { return takePauses().size() >= 8; }));
    auto seen = takePauses();
    // The pauses start at 100 ms and double until they are capped at 4000: 3200 doubled would be
    // 6400, so 4000 is used instead.
    const std::vector<long> expected = {100, 200, 400, 800, 1600, 3200, 4000, 4000};
    EXPECT_EQ(std::vector<long>(seen.begin(), seen.begin() + 8), expected);
    // The failure is logged once for the whole run, not once per refused attempt.
    EXPECT_EQ(loggedCount("run: IPC not operational"), 1u);
    EXPECT_FALSE(thread->connected.load());

    agent.start(port);
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));
    // A successful connect resets the retry counter. The agent then sees a second "new" connection
    // on the same port.
    EXPECT_EQ(thread->retryCount.load(), 0);
    ASSERT_TRUE(eventually([&] { return agent.listener.count("new") == 2; }));
}

TEST_F(ClientThread, RejectedPayloadReconnectsAndBadSignatureEndsTheRun) {
    BareAgent bare;
    thread->start();
    auto first = bare.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));

    // EXECUTE_TRAY_COMMAND with an empty command: the payload is rejected.
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
    S agentSide(factory, first.get());
    agentSide.trayCommand = "";
    ASSERT_TRUE(agentSide.sendExecuteTrayCommand());
    auto second = bare.accept();
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));
    // A rejected payload costs one 100 ms pause and then a reconnect, and it produces no tray
    // command notification.
    EXPECT_EQ(takePauses(), std::vector<long>{100});
    EXPECT_EQ(observer.count(ID_TRAY_COMMAND), 0u);

    // A frame that is not of this protocol counts as the agent closing the link.
    const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
    // sizeof minus one leaves out the string's terminating NUL.
    ASSERT_GT(::send(second->getFd(), garbage, sizeof(garbage) - 1, MSG_NOSIGNAL), 0);
    ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
    EXPECT_TRUE(thread->exitThread.load());
    EXPECT_FALSE(thread->getClientIPC());
}

TEST_F(ClientThread, SilentAgentKeepsTheLinkAndAStopIsSeenWithinASlice) {
    BareAgent bare;
    thread->start();
    auto conn = bare.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return thread->connected.load(); }));
    auto service = thread->getClientIPC();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->getStatus());
    // 100 ms with no traffic neither drops the link nor causes a pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(thread->connected.load());
    EXPECT_TRUE(takePauses().empty());

    thread->exitThread = true;
    // The stop is noticed within a poll slice even though the agent never sends anything.
    ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
    EXPECT_FALSE(thread->getClientIPC());
    // The sender's copy outlives the connection and fails cleanly or succeeds; never a crash.
    service->getStatus();
}

TEST_F(ClientThread, AgentStalledInsideAFrameDoesNotHoldASend) {
    BareAgent bare;
    auto conn = connectTo(bare);
    ASSERT_TRUE(conn);
    S agentSide(agentFactory, conn.get());

    // The agent begins a SERVER_STATUS frame and stops after 5 bytes.
    std::vector<uint8_t> frame(12, 0);
    const uint32_t sig = IPC::SIGNATURE;
    std::memcpy(frame.data(), &sig, 4);
    ASSERT_EQ(::send(conn->getFd(), frame.data(), 5, MSG_NOSIGNAL), 5);
    std::this_thread::sleep_for(200ms);  // lets the thread enter the frame

    // What the menu sends goes out at once, while the thread still waits inside the frame.
    auto service = thread->getClientIPC();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->getStatus());
    EXPECT_TRUE(service->connectClient());
    std::vector<uint8_t> got;
    EXPECT_EQ(agentSide.receiveMessage(got), S::STATUS);
    // The agent gets the two requests in the order they were sent, which shows that sending does
    // not wait on the stalled read.
    EXPECT_EQ(agentSide.receiveMessage(got), S::CONNECT_CLIENT);

    // The frame, finished within its deadline, is still read whole.
    size_t before = observer.count(ID_UPDATE_STATUS);
    // The remaining 7 bytes complete the frame, and it yields exactly one status update.
    ASSERT_EQ(::send(conn->getFd(), frame.data() + 5, 7, MSG_NOSIGNAL), 7);
    EXPECT_TRUE(eventually([&] { return observer.count(ID_UPDATE_STATUS) == before + 1; }));
    EXPECT_TRUE(thread->connected.load());
}

TEST_F(ClientThread, KeptResponseIsResentFirstOnTheNextConnection) {
    std::string kept = "OK : get_config";
    thread->setUnsentTrayCommandResponse(kept);
    // With the greeting turned off, nothing else competes with the kept response on the new
    // connection.
    agent.listener.greet = false;
    agent.start();
    thread->start();
    ASSERT_TRUE(eventually([&] { return agent.listener.count("response:OK : get_config") == 1; }));
    // The kept response is sent right after the connection starts and is cleared once sent.
    EXPECT_EQ(thread->getUnsentTrayCommandResponse(), "");
    EXPECT_EQ(agent.listener.events().front(), "new");
}

TEST_F(ClientThread, NoPortOrABadPortNeverConnects) {
    BareAgent bare;
    const char* texts[] = {"0", "abc", "65537", "", " 1"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        setSharedValue("listeningPort", text);
        thread->start();
        // For each bad port text the thread keeps retrying, which needs at least two pauses, and
        // it never connects.
        ASSERT_TRUE(eventually([&] { return takePauses().size() >= 2; }));
        thread->exitThread = true;
        thread->wait();
        EXPECT_FALSE(thread->connected.load());
        // The guard holds until the end of the loop body, so clearing the pauses cannot race with
        // the hook before the next start.
        std::lock_guard<std::mutex> lock(pauseMutex);
        pauses.clear();
    }
    // None of the bad port texts led to a connection reaching the bare listener.
    EXPECT_EQ(bare.listener.accept(), nullptr);
    removeSharedValue("listeningPort");
    thread->start();
    ASSERT_TRUE(eventually([&] { return takePauses().size() >= 1; }));
    EXPECT_TRUE(logged("Failed to read listening port from config file.", "GatewayServiceClientBase"));
    // The 65537 message was written during the loop; the capture keeps every line for the whole
    // test.
    EXPECT_TRUE(logged("Invalid listening port in config file : 65537", "GatewayServiceClientBase"));
}

TEST(ClientThreadPause, DoublesFrom100msUpTo4s) {
    const long expected[] = {100, 200, 400, 800, 1600, 3200, 4000, 4000, 4000};
    // Follows 100 × 2^n with a cap of 4000: n = 5 gives 3200, and n = 6 gives 6400, which is
    // capped to 4000.
    for (int n = 0; n < 9; ++n)
        EXPECT_EQ(TrayIpcClientThread::reconnectPause(n).count(), expected[n]) << n;
}

} // namespace
