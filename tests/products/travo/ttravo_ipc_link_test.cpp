// labels: tsan
// The application drives the core over a real local IPC connection: greeting, configuration,
// disconnect, connect and logout, with the state reports and tray words it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "products/travo/flow_info.h"
#include "products/travo/ipc/ipc_server_thread.h"
#include "products/travo/ipc/travo_ipc_service.h"
#include "tests/support/travo_harness.h"
#include "utils/posix/tcp_socket.h"

using namespace travotest;
using S = TravoIpcService;
using Words = std::vector<std::string>;

namespace {

// Hands the core a real IPC server on a port the system picks (the one asked for is taken).
class RealIpcFactory : public FakeClassFactory {
public:
    RealIpcFactory() {
        blocker.bind(std::string("127.0.0.1"), busyPort);
        blocker.listen();
    }
    bool CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) override {
        ipcPort = port;
        ipcAddress = address;
        auto server = std::make_shared<ipcServerThread>(busyPort, "127.0.0.1");
        server->setClassFactory(shared_from_this());
        server->setAcceptWait({0, 20000});
        server->setPeerPolicy([](int, std::string&) { return true; });
        server->setClientSetup([](TravoClientThread& c) { c.setReceiveWait({0, 20000}); });
        out = server;
        return true;
    }
    using FakeClassFactory::CreateObject;

    uint16_t listeningPort() {
        std::lock_guard<std::mutex> guard(config->mutex);
        auto it = config->values.find("listeningPort");
        return it == config->values.end() ? 0 : static_cast<uint16_t>(std::stoi(it->second));
    }

    TCPSocket blocker;
    uint16_t busyPort = 0;
};

// The application's end: reads what the agent sends as "tray:WORD" and "state:N".
struct App {
    App(std::shared_ptr<IGatewayClassFactory> factory, uint16_t port) {
        socket->connect("127.0.0.1", port);
        service = std::make_unique<S>(factory, socket.get());
        service->setErrorPause(std::chrono::milliseconds(0));
    }
    // The next n messages, or fewer when 10 s pass.
    Words read(size_t n) {
        Words out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            int r = service->processServerMessage();
            if (r == S::EXECUTE_TRAY_COMMAND) out.push_back("tray:" + service->trayCommand);
            if (r == S::REPORT_CURRENT_STATE) out.push_back("state:" + std::to_string(service->gatewayState));
            if (r == S::SEND_DIAGNOSTIC_DATA) out.push_back("diag:" + service->diagnosticsText);
        }
        return out;
    }

    std::unique_ptr<TCPSocket> socket = std::make_unique<TCPSocket>();
    std::unique_ptr<S> service;
};

}  // namespace

TEST(TravoIpcLinkTest, ApplicationDrivesTheCoreOverTheLocalLink) {
    auto factory = std::make_shared<RealIpcFactory>();
    TravoHarness h(factory);
    EXPECT_EQ(factory->ipcPort, 47111);
    EXPECT_EQ(factory->ipcAddress, "127.0.0.1");
    ASSERT_TRUE(waitUntil([&]() { return factory->listeningPort() != 0; }));
    h.start();

    App app(factory, factory->listeningPort());
    EXPECT_EQ(app.read(2), Words({"tray:kelvo", "tray:get_config"}));

    ASSERT_TRUE(app.service->setKelvoAuthConfig(authConfig().formatAsText()));
    EXPECT_EQ(app.read(3), Words({"state:2", "state:3", "tray:connected"}));
    EXPECT_EQ(h.state(), GATEWAY_ACTIVE);

    ASSERT_TRUE(app.service->disconnectClient());
    EXPECT_EQ(app.read(2), Words({"state:5", "tray:disconnected"}));
    ASSERT_TRUE(app.service->connectClient());
    EXPECT_EQ(app.read(3), Words({"state:2", "state:3", "tray:connected"}));

    T::JsonWrapper level;
    level["logLevel"] = "Info";
    ASSERT_TRUE(app.service->setDiagnosticData(level.formatAsText()));
    ASSERT_TRUE(app.service->getDiagnosticData());
    EXPECT_EQ(app.read(1), Words({"diag:Info"}));

    ASSERT_TRUE(app.service->doLogoutUser());
    EXPECT_EQ(app.read(1), Words({"state:1"}));
    h.settle();
    EXPECT_EQ(h.state(), GATEWAY_STANDBY);
    EXPECT_TRUE(h.core->getAgentConfig()->kelvo_token.empty());

    // A second application is greeted with the level it set and, in STANDBY, asked for a configuration.
    App second(factory, factory->listeningPort());
    EXPECT_EQ(second.read(3), Words({"tray:kelvo", "tray:get_config", "diag:Info"}));
}
