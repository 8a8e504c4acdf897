// labels: tsan
// The agent's IPC server with real application connections over loopback.
#include "products/travo/ipc/ipc_server_thread.h"

#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ipc_test_util.h"
#include "tests/support/event_log.h"
#include "tests/support/no_new_descriptors.h"
#include "tests/support/null_class_factory.h"
#include "utils/igateway_config.h"

namespace {

using S = TravoIpcService;
using namespace std::chrono_literals;

// Polls a condition for up to 20 s (a guard against hanging, not a timing assertion).
bool eventually(const std::function<bool()>& cond) {
    // 2000 tries of 10 ms is the 20 s guard. The check after the loop still catches a condition
    // that became true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Config kept in memory and locked, because the server's thread writes "listeningPort" while the
// test thread reads it. getValue throws on a missing key, the way the interface expects, while get
// returns "" so tests can poll for the key.
class FakeConfig : public IGatewayConfig {
public:
    void getValue(const char* key, std::string& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(key);
        if (it == values.end())
            T_THROW(IGatewayConfig::Exception, "Key not found");
        out = it->second;
    }
    void setValue(const char* key, const char* value) override {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = value;
    }
    void deleteValue(const char* key) override {
        std::lock_guard<std::mutex> lock(mutex);
        values.erase(key);
    }
    void openSubkey(const char*, std::shared_ptr<IGatewayConfig>&) override {}
    T::JsonWrapper& toJson(T::JsonWrapper& j) override { return j; }

    std::string get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(key);
        return it == values.end() ? "" : it->second;
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

// Every request for a config gets the same FakeConfig. That is how the port the server writes
// becomes visible through factory->config. The using declaration keeps the other CreateObject
// overloads callable.
class ConfigFactory : public NullClassFactory {
public:
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool) override {
        out = config;
        return true;
    }
    using NullClassFactory::CreateObject;
    std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
};

// Records every callback; answers a new connection and echoes tray command responses the
// way the agent core does.
class RecordingListener : public IpcListener, public EventLog {
public:
    // Set by the fixture so that callbacks can send back through the server. While it is null,
    // nothing is echoed and no flood is sent.
    ipcServerThread* server = nullptr;

    // Every new client first gets a "kelvo" tray command, and the fixture's connect() reads that
    // frame before handing the App over.
    void onNewIpcConnection(IIpcServer* client) override {
        client->sendTrayCommand("kelvo");
        add("new");
    }
    void onRestartApplications() override { add("restart"); }
    void onLogoutUser() override { add("logout"); }
    void onTrayCommand(const std::string& c) override {
        add("tray:" + c);
        if (c == "throw")
            throw std::runtime_error("listener failed");
        // 5000 chunks of 60000 bytes are far more than socket buffers hold. The flooding App in
        // its test never reads, so a send has to fail. The test then expects the client to be
        // gone.
        if (c == "flood" && server) {
            // Broadcast until a send fails; the failing client is the one running this.
            const std::string chunk(60000, 'x');
            for (int i = 0; i < 5000; ++i)
                if (!server->sendTrayCommand(chunk)) {
                    add("flood-failed");
                    break;
                }
        }
    }
    void onTrayCommandResponse(const std::string& r) override {
        add("response:" + r);
        if (server)
            server->sendTrayCommandResponse(r);
    }
    void onDisconnect() override { add("disconnect"); }
    void onConnect() override { add("connect"); }
    void onSetKelvoAuthConfig(T::JsonWrapper c) override { add("auth:" + c["kvsg_ip"].asString()); }
    void onSetDiagnosticData(T::JsonWrapper d) override { add("diag:" + d["logLevel"].asString()); }
    void onGetDiagnosticData() override { add("getdiag"); }
    void onTestDisplayMessage(const IIpcServer::display_message_s& m) override {
        add("display:" + m.title + "/" + m.body + "/" + std::to_string(m.type) + "/" + std::to_string(m.timeout));
    }
    void onDummyText(const char* t) override { add(std::string("dummy:") + t); }
};

// Peers from 127.0.0.N count as uid 1000 + N: tests tell "users" apart by source address.
bool uidBySourceAddress(int fd, uid_t& uid, std::string&) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return false;
    uid = 1000 + (ntohl(peer.sin_addr.s_addr) & 0xff);
    return true;
}

// The application's end of one connection, from the loopback address `from`.
struct App {
    // Declared before `service`, which is given the raw pointer. Members are destroyed in reverse
    // order, so the service goes before the socket it uses.
    std::unique_ptr<TCPSocket> socket = std::make_unique<TCPSocket>();
    std::unique_ptr<S> service;
    App(std::shared_ptr<IGatewayClassFactory> factory, uint16_t port, const char* from = "127.0.0.1") {
        uint16_t any = 0;
        // Binding to `from` with port 0 fixes the source address, and so the uid the server sees,
        // while the system picks the port.
        socket->bind(std::string(from), any);
        socket->connect("127.0.0.1", port);
        service = std::make_unique<S>(factory, socket.get());
        service->setErrorPause(0ms);
    }
    // Reads one frame from the server and returns its message type, or IPC::IPC_SOCKET_CLOSED once
    // the server has closed the connection.
    int next() { return service->processServerMessage(); }
};

class IpcServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The blocker binds port 0, and bind writes the picked port into busyPort. The server is
        // then built with that port while the blocker still listens on it, so start() must see it
        // fall back to another one.
        factory = std::make_shared<ConfigFactory>();
        // A port that is taken, so the server falls back to one the system picks.
        blocker.bind(std::string("127.0.0.1"), busyPort);
        blocker.listen();
        server = std::make_shared<ipcServerThread>(busyPort, "127.0.0.1");
        server->setClassFactory(factory);
        server->setAcceptWait({0, 20000});
        // The default policy admits everyone; tests that refuse peers replace it before start().
        // The uid lookup is swapped so that places are shared out by source address.
        server->setPeerPolicy([](int, std::string&) { return true; });
        server->setPeerUidLookup(uidBySourceAddress);
        // Runs with each accepted client and reads the optionals at that moment. A test must
        // therefore set clientTiming or firstFrameWait before the connection it should apply to,
        // as the broadcast test does when it resets clientTiming before connecting again.
        server->setClientSetup([this](TravoClientThread& c) {
            c.setReceiveWait({0, 20000});
            if (clientTiming)
                c.getService()->setTiming(*clientTiming);
            if (firstFrameWait)
                c.setFirstFrameWait(*firstFrameWait);
        });
        // Set before the listener is installed, so that no callback can see a null server where a
        // test expects echoes.
        listener.server = server.get();
        server->setIpcListener(&listener);
    }
    void TearDown() override {
        // Also runs after tests that already stopped the server, so a second Stop has to be
        // harmless.
        if (server)
            server->Stop();
    }
    // Waits until the server publishes "listeningPort" in the shared config. If it never does,
    // `port` stays empty and std::stoi throws after the failed expectation.
    uint16_t start() {
        server->Start();
        std::string port;
        EXPECT_TRUE(eventually([&] { return !(port = factory->config->get("listeningPort")).empty(); }));
        return static_cast<uint16_t>(std::stoi(port));
    }
    // Connects and waits until the server has answered the new connection.
    std::unique_ptr<App> connect(uint16_t port, const char* from = "127.0.0.1") {
        // Counting "new" callbacks before connecting makes a second connect() wait for its own
        // callback, not an earlier one.
        size_t before = listener.count("new");
        auto app = std::make_unique<App>(factory, port, from);
        EXPECT_TRUE(eventually([&] { return listener.count("new") > before; }));
        // Reads the "kelvo" frame here, so the test's next next() sees only frames it caused.
        EXPECT_EQ(app->next(), S::EXECUTE_TRAY_COMMAND);
        EXPECT_EQ(app->service->trayCommand, "kelvo");
        return app;
    }

    std::shared_ptr<ConfigFactory> factory;
    TCPSocket blocker;
    uint16_t busyPort = 0;
    std::shared_ptr<ipcServerThread> server;
    RecordingListener listener;
    // Connects from `from` and sends one request, so that the connection is not a silent one.
    std::unique_ptr<App> connectBusy(uint16_t port, const char* from) {
        auto app = connect(port, from);
        // A fresh word per call (busy1, busy2, …) lets count == 1 prove that this request, not an
        // earlier one, reached the listener.
        const std::string word = "busy" + std::to_string(++busySerial);
        EXPECT_TRUE(app->service->doDummyText(word));
        EXPECT_TRUE(eventually([&] { return listener.count("dummy:" + word) == 1; }));
        return app;
    }

    // Every place taken by busy connections of two uids (1002 and 1003), in turn.
    std::vector<std::unique_ptr<App>> fillEveryPlace(uint16_t port) {
        std::vector<std::unique_ptr<App>> apps;
        // Alternating between the two addresses gives uids 1002 and 1003 half the places each. The
        // cap test logs "uid 1002 holds 16 of 32 places", and every place has sent a request, so
        // none is silent.
        for (size_t i = 0; i < ipcServerThread::kMaxClients; ++i)
            apps.push_back(connectBusy(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
        return apps;
    }

    std::optional<IpcTiming> clientTiming;
    std::optional<std::chrono::milliseconds> firstFrameWait;
    int busySerial = 0;
};

TEST_F(IpcServer, FallsBackFromATakenPortAndPublishesIt) {
    uint16_t port = start();
    EXPECT_NE(port, busyPort);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(server->Running());
    EXPECT_EQ(server->getConnectionId(), "0");
}

TEST_F(IpcServer, NoClientMeansEverySendFails) {
    start();
    EXPECT_FALSE(server->sendTrayCommand("x"));
    EXPECT_FALSE(server->sendTrayCommandResponse("x"));
    EXPECT_FALSE(server->sendTrayDiagnostics("x"));
    EXPECT_FALSE(server->sendServerInfo("h", 1));
    EXPECT_FALSE(server->sendDisplayMessage("t", "b", IIpcServer::MESSAGE_TYPE_ALERT, 1));
    EXPECT_FALSE(server->sendStateInfo(1));
}

TEST_F(IpcServer, EveryMessageOfBothTablesCrossesTheLink) {
    uint16_t port = start();
    auto app = connect(port);
    S& a = *app->service;

    // One connection's requests are handled in the order they were sent, which is why the
    // listener's events must match `expected` exactly, starting with "new" from connect().
    ASSERT_TRUE(a.getStatus());
    ASSERT_TRUE(a.doTrayCommand("get_config"));
    ASSERT_TRUE(a.testDisplayMessage("T", "B", IIpcServer::MESSAGE_TYPE_ALERT, 9));
    ASSERT_TRUE(a.disconnectClient());
    ASSERT_TRUE(a.connectClient());
    ASSERT_TRUE(a.doDummyText("dummy"));
    ASSERT_TRUE(a.setKelvoAuthConfig(R"({"kelvo_token":"dG9r","kvsg_ip":"10.9.8.7"})"));
    ASSERT_TRUE(a.setDiagnosticData(R"({"logLevel":"info"})"));
    ASSERT_TRUE(a.getDiagnosticData());
    ASSERT_TRUE(a.doLogoutUser());
    ASSERT_TRUE(a.doRestartClient());
    // A restart request is answered by a RESTART_STATUS frame, which sets restartFlag on the
    // application side.
    EXPECT_EQ(app->next(), S::RESTART_STATUS);
    EXPECT_TRUE(a.restartFlag);
    // The listener echoes the response back through the server, so the application receives it as
    // TRAY_COMMAND_RESPONSE_ECHO.
    ASSERT_TRUE(a.doTrayCommandResponse("done"));
    EXPECT_EQ(app->next(), S::TRAY_COMMAND_RESPONSE_ECHO);
    EXPECT_EQ(a.trayCommandResponse, "done");

    const std::vector<std::string> expected = {
        "new",     "tray:get_config", "display:T/B/1/9", "disconnect", "connect", "dummy:dummy",
        "auth:10.9.8.7", "diag:info", "getdiag", "logout", "restart", "response:done"};
    EXPECT_EQ(listener.events(), expected);

    struct Case {
        const char* name;
        std::function<bool()> send;
        int result;
        std::function<void()> check;
    };
    // Each server send must return true and arrive as its matching frame type. A null check means
    // only the type is compared.
    const Case cases[] = {
        {"tray command", [&] { return server->sendTrayCommand("connected"); }, S::EXECUTE_TRAY_COMMAND,
         [&] { EXPECT_EQ(a.trayCommand, "connected"); }},
        {"response", [&] { return server->sendTrayCommandResponse("r"); }, S::TRAY_COMMAND_RESPONSE_ECHO,
         [&] { EXPECT_EQ(a.trayCommandResponse, "r"); }},
        {"diagnostics", [&] { return server->sendTrayDiagnostics("debug"); }, S::SEND_DIAGNOSTIC_DATA,
         [&] { EXPECT_EQ(a.diagnosticsText, "debug"); }},
        {"server info", [&] { return server->sendServerInfo("h", 8); }, S::REPORT_CONNECTION_INFORMATION, nullptr},
        {"display", [&] { return server->sendDisplayMessage("t", "b", IIpcServer::MESSAGE_TYPE_ALERT, 4); },
         S::DISPLAY_MESSAGE, [&] { EXPECT_EQ(a.displayMessage.body, "b"); }},
        {"state", [&] { return server->sendStateInfo(5); }, S::REPORT_CURRENT_STATE,
         [&] { EXPECT_EQ(a.gatewayState, 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.send());
        EXPECT_EQ(app->next(), c.result);
        if (c.check)
            c.check();
    }
}

TEST_F(IpcServer, BroadcastReachesTwoClients) {
    uint16_t port = start();
    auto one = connect(port);
    auto two = connect(port);
    EXPECT_TRUE(server->sendStateInfo(3));
    EXPECT_EQ(one->next(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(two->next(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(one->service->gatewayState, 3);
    EXPECT_EQ(two->service->gatewayState, 3);
}

TEST_F(IpcServer, ClosedClientIsDroppedByTheNextBroadcast) {
    auto logs = ipctest::captureLogs();
    uint16_t port = start();
    auto closed = connect(port);
    auto live = connect(port);
    closed.reset();
    // runningClientCount drops once the closed client's thread notices the close. The client stays
    // in the list until the next broadcast finds it not running, logs it and removes it.
    ASSERT_TRUE(eventually([&] { return server->runningClientCount() == 1; }));

    EXPECT_TRUE(server->sendStateInfo(2));
    EXPECT_EQ(live->next(), S::REPORT_CURRENT_STATE);
    EXPECT_TRUE(eventually([&] { return logs->count("client is not running!!!") == 1; }));
    EXPECT_EQ(server->clientCount(), 1u);
    // Gone from the list: the next report neither logs it again nor fails.
    EXPECT_TRUE(server->sendStateInfo(3));
    EXPECT_EQ(live->next(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(logs->count("client is not running!!!"), 1u);

    auto third = connect(port);
    // A new client after the sweep is counted and running alongside the live one.
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 2 && server->runningClientCount() == 2; }));
}

TEST_F(IpcServer, PeerThatNeverReadsIsDropped) {
    // Set before start() so that the client setup hands this timing to the silent client's
    // service.
    clientTiming = ipctest::jumpingClock();
    uint16_t port = start();
    auto silent = connect(port);
    const std::string chunk(60000, 'x');
    bool failed = false;
    // The silent App never reads, so its buffers fill up and a send fails within the 5000 tries.
    // The failed client is expected to be removed.
    for (int i = 0; i < 5000 && !failed; ++i)
        failed = !server->sendTrayCommand(chunk);
    EXPECT_TRUE(failed);
    EXPECT_EQ(server->clientCount(), 0u);
}

TEST_F(IpcServer, RefusedPeerIsClosedBeforeAnyCallback) {
    // Refuses every peer. The App sees only a close, the listener gets not even "new", and the
    // reason shows up in the log.
    server->setPeerPolicy([](int, std::string& why) {
        why = "uid 1000 is neither root nor in the group velmora";
        return false;
    });
    auto logs = ipctest::captureLogs();
    uint16_t port = start();
    App app(factory, port);
    EXPECT_EQ(app.next(), IPC::IPC_SOCKET_CLOSED);
    EXPECT_TRUE(listener.events().empty());
    EXPECT_EQ(server->clientCount(), 0u);
    EXPECT_TRUE(logs->contains("uid 1000 is neither root nor in the group velmora"));
}

TEST_F(IpcServer, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
    auto logs = ipctest::captureLogs();
    uint16_t port = start();
    auto apps = fillEveryPlace(port);
    // Uid 1002 already holds 16 busy places and all 32 are taken, so the extra connection is
    // refused rather than replacing one.
    App extra(factory, port, "127.0.0.2");
    EXPECT_EQ(extra.next(), IPC::IPC_SOCKET_CLOSED);
    EXPECT_EQ(server->clientCount(), ipcServerThread::kMaxClients);
    EXPECT_TRUE(logs->contains("uid 1002 holds 16 of 32 places"));

    // Closing the first App frees one of uid 1002's places, so the next connection from the same
    // address is admitted and reachable.
    apps.front().reset();
    ASSERT_TRUE(eventually([&] { return server->runningClientCount() == ipcServerThread::kMaxClients - 1; }));
    auto again = connect(port, "127.0.0.2");
    EXPECT_TRUE(server->sendStateInfo(6));
    EXPECT_EQ(again->next(), S::REPORT_CURRENT_STATE);
}

// A peer that reconnects in a loop: whether it is refused by the peer check, refused for want of
// a place or takes its own oldest idle place, the line saying so is written once a second at most
// and the next one written counts those left out.
TEST_F(IpcServer, PeersInALoopAreLoggedOnceASecondWithTheCountOfTheOthers) {
    std::atomic<bool> refuseEveryone{false};
    server->setPeerPolicy([&refuseEveryone](int, std::string& why) {
        why = "test refuses";
        return !refuseEveryone.load();
    });
    // A fake log clock, so the once-a-second limit is driven by the test and not by real time.
    std::atomic<int64_t> nowMs{100000};
    server->setLogClock([&nowMs] { return nowMs.load(); });
    // The DEBUG lines of every accept would take most of the loop's time.
    auto logs = ipctest::captureLogs(LL_WARN);
    const uint16_t port = start();

    // Connects from `from`; true when the server closes the connection without a word.
    auto refused = [port](const char* from) {
        // Binds to `from` so the server sees that uid. A close (recv 0) or a reset counts as
        // refused. A received byte (the "kelvo" of an admitted peer) or five seconds without an
        // answer leaves n at 1 or -1, and so counts as not refused.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        ssize_t n = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 5000) == 1)
                n = ::recv(fd, &byte, 1, 0);
            if (n < 0 && errno == ECONNRESET)
                n = 0;
        }
        ::close(fd);
        return n == 0;
    };
    enum class Hold { Nothing, BusyPlaces, IdlePlaces };
    struct Case {
        const char* name;
        bool refuseEveryone;
        Hold hold;  // what the peer's uid holds before its loop
        const char* from;
        int tries;
        const char* line;
        const char* note;
    };
    const Case cases[] = {
        {"peer check", true, Hold::Nothing, "127.0.0.5", 10000, "test refuses", "more refusals not logged"},
        {"no place", false, Hold::BusyPlaces, "127.0.0.2", 10000, "uid 1002 holds 16 of 32 places",
         "more refusals not logged"},
        {"own idle place", false, Hold::IdlePlaces, "127.0.0.3", 200, "dropping local IPC connection",
         "more drops not logged"},
    };
    std::vector<std::unique_ptr<App>> busy;
    std::deque<std::unique_ptr<App>> idle;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Advancing a full period at the start of each case means the lines of the previous case
        // do not suppress this case's first line.
        nowMs += ipcServerThread::kPeerLogPeriodMs;  // the previous case's lines do not hold this one's back
        refuseEveryone = c.refuseEveryone;
        // Before its loop, the peer's uid takes all its per-uid places, busy or idle, as the case
        // requires. A case holding Nothing skips this.
        for (size_t i = 0; c.hold != Hold::Nothing && i < ipcServerThread::kMaxClientsPerUid; ++i) {
            if (c.hold == Hold::BusyPlaces)
                busy.push_back(connectBusy(port, c.from));
            else
                idle.push_back(connect(port, c.from));
        }
        // Clears the captured logs, so the counts below cover only this case.
        logs->take();
        // One try: refused, or served while its uid's oldest idle place is closed.
        auto once = [&] {
            // An idle-place peer is admitted, and its uid's oldest idle place, at the front of the
            // deque, is closed to make room. That front App then reads IPC_SOCKET_CLOSED and is
            // dropped, so the deque always holds the uid's current places.
            if (c.hold != Hold::IdlePlaces)
                return refused(c.from);
            idle.push_back(connect(port, c.from));
            const bool closed = idle.front()->next() == IPC::IPC_SOCKET_CLOSED;
            idle.pop_front();
            return closed;
        };
        // All tries happen at one clock value, so only the first writes its line and the rest are
        // counted as left out.
        for (int i = 0; i < c.tries; ++i)
            ASSERT_TRUE(once()) << i;
        // One more period passes, so the final try writes the line again with a note counting the
        // others. With 10000 tries, that is the line twice and "9999 more refusals not logged".
        nowMs += ipcServerThread::kPeerLogPeriodMs;
        ASSERT_TRUE(once());
        const std::string note = std::to_string(c.tries - 1) + " " + c.note;
        EXPECT_TRUE(eventually([&] { return logs->contains(note); })) << note;
        EXPECT_EQ(logs->count(c.line), 2u);
    }
}

TEST_F(IpcServer, OneUidHoldsAtMostHalfThePlaces) {
    uint16_t port = start();
    std::vector<std::unique_ptr<App>> apps;
    for (size_t i = 0; i < ipcServerThread::kMaxClientsPerUid; ++i)
        apps.push_back(connectBusy(port, "127.0.0.2"));
    // The 17th connection of uid 1002 is refused even though 16 places are still free.
    App extra(factory, port, "127.0.0.2");
    EXPECT_EQ(extra.next(), IPC::IPC_SOCKET_CLOSED);
    EXPECT_EQ(server->clientCount(), ipcServerThread::kMaxClientsPerUid);
    // Another uid (the application's) still gets in.
    auto app = connect(port, "127.0.0.9");
    EXPECT_TRUE(server->sendStateInfo(3));
    EXPECT_EQ(app->next(), S::REPORT_CURRENT_STATE);
}

TEST_F(IpcServer, ApplicationTakesAPlaceWhenEveryPlaceIsTaken) {
    auto logs = ipctest::captureLogs();
    uint16_t port = start();
    auto apps = fillEveryPlace(port);
    // All 32 places are busy and split 16/16. Uid 1009 holds none, so it takes a place from a
    // biggest holder: the App at index 0 (uid 1002, the first to connect) is closed, while the
    // last one (uid 1003) still receives broadcasts.
    auto app = connect(port, "127.0.0.9");
    // The oldest place of the biggest holder made way.
    EXPECT_EQ(apps.front()->next(), IPC::IPC_SOCKET_CLOSED);
    EXPECT_TRUE(logs->contains("dropping local IPC connection"));
    EXPECT_TRUE(server->sendStateInfo(3));
    EXPECT_EQ(app->next(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(apps.back()->next(), S::REPORT_CURRENT_STATE);
}

TEST_F(IpcServer, ConnectionThatSendsNothingIsEnded) {
    // The silent connection sends nothing within 200 ms after its "kelvo" and is ended. The busy
    // one sent a request and stays.
    firstFrameWait = 200ms;
    uint16_t port = start();
    auto silent = connect(port, "127.0.0.2");
    auto busy = connectBusy(port, "127.0.0.3");
    EXPECT_EQ(silent->next(), IPC::IPC_SOCKET_CLOSED);
    ASSERT_TRUE(eventually([&] { return server->runningClientCount() == 1; }));
    EXPECT_TRUE(server->sendStateInfo(2));
    EXPECT_EQ(busy->next(), S::REPORT_CURRENT_STATE);
}

TEST_F(IpcServer, ClientTricklingAFrameHoldsNeitherBroadcastsNorStop) {
    uint16_t port = start();
    auto live = connect(port);
    TCPSocket raw;
    raw.connect("127.0.0.1", port);
    ASSERT_TRUE(eventually([&] { return server->runningClientCount() == 2; }));
    // A 12-byte header in the codec's layout: signature, type and length, each four bytes, copied
    // in host byte order. It claims the largest payload, which the trickle never finishes.
    std::vector<uint8_t> head(12);
    const uint32_t sig = IPC::SIGNATURE;
    const int32_t type = S::DUMMY_TEXT, len = IPC::MAX_PAYLOAD;
    std::memcpy(head.data(), &sig, 4);
    std::memcpy(head.data() + 4, &type, 4);
    std::memcpy(head.data() + 8, &len, 4);
    ipctest::Trickle trickle(raw.getFd(), head, 50ms);
    std::this_thread::sleep_for(200ms);  // lets its thread enter the frame

    EXPECT_TRUE(server->sendStateInfo(4));
    EXPECT_EQ(live->next(), S::REPORT_CURRENT_STATE);
    // The broadcast and Stop must both return while the trickling client is still inside its
    // frame. Stop also removes every client.
    EXPECT_TRUE(trickle.running) << "the broadcast waited for the trickling client";
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(trickle.running) << "the stop waited for the trickling client";
    EXPECT_EQ(server->clientCount(), 0u);
}

TEST_F(IpcServer, OutOfDescriptorsPausesAcceptsAndKeepsTheListener) {
    auto logs = ipctest::captureLogs();
    uint16_t port = start();
    auto socket = std::make_unique<TCPSocket>();
    // The client socket was created before the limit, so only the server's accept is starved of a
    // descriptor. The 1500 ms sleep lets the accept loop hit the limit before it is lifted.
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    bool connected = socket->connect("127.0.0.1", port);
    std::this_thread::sleep_for(1500ms);
    limit.restore();
    ASSERT_TRUE(connected);
    // The waiting connection is served by the same listener once descriptors are free again.
    std::shared_ptr<IGatewayClassFactory> base = factory;
    S service(base, socket.get());
    service.setErrorPause(0ms);
    EXPECT_EQ(service.processServerMessage(), S::EXECUTE_TRAY_COMMAND);
    // The port is unchanged and "Socket Accept" is absent: the listener was kept and its queued
    // connection was served after the pause.
    EXPECT_EQ(factory->config->get("listeningPort"), std::to_string(port));
    EXPECT_TRUE(logs->contains("pausing accepts"));
    EXPECT_FALSE(logs->contains("Socket Accept"));  // the listener was not given up
}

TEST_F(IpcServer, ACallbackThatThrowsKeepsTheConnection) {
    uint16_t port = start();
    auto app = connect(port);
    // The listener throws on "throw". The connection must still serve the following request, and
    // its client must keep running.
    ASSERT_TRUE(app->service->doTrayCommand("throw"));
    ASSERT_TRUE(app->service->doDummyText("after"));
    EXPECT_TRUE(eventually([&] { return listener.count("dummy:after") == 1; }));
    EXPECT_EQ(server->runningClientCount(), 1u);
}

TEST_F(IpcServer, JsonThatDoesNotParseIsNotHandedOnAndKeepsTheConnection) {
    uint16_t port = start();
    auto app = connect(port);
    ASSERT_TRUE(app->service->setKelvoAuthConfig(R"({"kvsg_ip":"10.0.0.1"})"));
    // Truncated JSON is sent successfully but must not reach the listener, nor trigger the
    // previous good value again. The counts of 1 below prove both.
    ASSERT_TRUE(app->service->setKelvoAuthConfig(R"({"kvsg_ip":)"));
    ASSERT_TRUE(app->service->setDiagnosticData(R"({"logLevel":"debug"})"));
    ASSERT_TRUE(app->service->setDiagnosticData(R"({"logLevel")"));
    ASSERT_TRUE(app->service->doDummyText("after"));
    EXPECT_TRUE(eventually([&] { return listener.count("dummy:after") == 1; }));
    // Only the good ones reached the listener: the earlier values are not handed on again.
    EXPECT_EQ(listener.count("auth:10.0.0.1"), 1u);
    EXPECT_EQ(listener.count("diag:debug"), 1u);
    EXPECT_EQ(server->runningClientCount(), 1u);
}

TEST_F(IpcServer, ClientDroppedByABroadcastOnItsOwnThreadEndsAndIsSwept) {
    clientTiming = ipctest::jumpingClock();
    uint16_t port = start();
    auto flooder = connect(port);
    // The flood runs inside this client's own callback, so the broadcast that fails drops the very
    // client whose thread is running it. That thread must still end and be removed.
    ASSERT_TRUE(flooder->service->doTrayCommand("flood"));
    ASSERT_TRUE(eventually([&] { return listener.count("flood-failed") == 1; }));
    EXPECT_EQ(server->clientCount(), 0u);

    // Cleared before connecting, so the next client gets normal timing from the setup.
    clientTiming.reset();
    auto next = connect(port);
    EXPECT_TRUE(server->sendStateInfo(4));
    EXPECT_EQ(next->next(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(IpcServer, StopEndsEveryClient) {
    uint16_t port = start();
    auto one = connect(port);
    auto two = connect(port);
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(server->Running());
    EXPECT_EQ(server->clientCount(), 0u);
    // With every client ended, a broadcast has no receiver and fails.
    EXPECT_FALSE(server->sendStateInfo(1));
}

} // namespace
