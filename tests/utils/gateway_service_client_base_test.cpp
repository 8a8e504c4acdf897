// labels: tsan
// Reaching the agent's port: the port text, and the owner of the listener checked before use.
#include "utils/gateway_service_client_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "products/travo/ipc/ipc_peer_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/tray_link_fixture.h"

namespace {

using namespace traylink;

TEST(GatewayServiceClientBase, PortTexts) {
    const std::pair<const char*, int> cases[] = {
        {"47112", 47112}, {"1", 1},       {"65535", 65535}, {"0", -1},     {"65536", -1}, {"65537", -1},
        {"abc", -1},      {"47111abc", -1}, {"", -1},       {" 47111", -1}, {"-1", -1},   {"+80", -1},
        {"99999999999999999999", -1},
    };
    // Only plain decimal text from 1 to 65535 parses. Zero, values over 65535, signs, spaces,
    // trailing letters, empty text and overflowing digits all give an empty optional, shown here
    // as -1.
    for (auto [text, port] : cases) {
        auto parsed = GatewayServiceClientBase::parsePort(text);
        EXPECT_EQ(parsed ? int(*parsed) : -1, port) << text;
    }
}

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        // Lines at debug level and above are captured for each test, so the checks can search
        // them.
        logs = LogCapture::install(LL_DEBUG);
    }
    // True when any captured GatewayServiceClientBase line contains the given text.
    bool logged(const std::string& text) {
        for (const auto& t : logs->texts("GatewayServiceClientBase"))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::shared_ptr<LogCapture> logs;
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<VyClientClassFactory>();
    GatewayServiceClientBase base;
};

TEST_F(Connect, ConnectsToThePublishedPortOfAListenerOfTheRequiredOwner) {
    BareAgent agent;
    // Requiring the test's own uid lets the agent's listener, made in this process, pass the owner
    // check.
    base.setRequiredListenerOwner(::getuid());
    auto socket = base.readPortFromConfigAndConnect(factory, "127.0.0.1");
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->isValid());
    // The agent seeing a pending connection confirms that the returned socket reached its port.
    EXPECT_TRUE(agent.accept());
    EXPECT_TRUE(logged("Successfully connected to : 127.0.0.1, listening on port: " + std::to_string(agent.port)));
}

TEST_F(Connect, ListenerOfAnotherOwnerIsRefused) {
    BareAgent agent;
    // Any uid other than the listener's fails the check, so the call throws and no success line is
    // logged.
    base.setRequiredListenerOwner(::getuid() + 1);
    EXPECT_THROW(base.readPortFromConfigAndConnect(factory, "127.0.0.1"), ISocket::Exception);
    EXPECT_TRUE(logged("Refusing the IPC listener on port " + std::to_string(agent.port)));
    EXPECT_FALSE(logged("Successfully connected"));
}

TEST_F(Connect, MissingBadOrDeadPortThrows) {
    // With no published port, the call throws and logs that the port could not be read.
    removeSharedValue("listeningPort");
    EXPECT_THROW(base.readPortFromConfigAndConnect(factory, "127.0.0.1"), ISocket::Exception);
    EXPECT_TRUE(logged("Failed to read listening port from config file."));
    setSharedValue("listeningPort", "47111abc");
    EXPECT_THROW(base.readPortFromConfigAndConnect(factory, "127.0.0.1"), ISocket::Exception);
    EXPECT_TRUE(logged("Invalid listening port in config file : 47111abc"));
    // A null factory also makes the call throw.
    EXPECT_THROW(base.readPortFromConfigAndConnect(nullptr, "127.0.0.1"), ISocket::Exception);

    // A port nothing listens on: refused.
    uint16_t port;
    {
        TCPSocket probe;
        port = 0;
        probe.bind(std::string("127.0.0.1"), port);
    }
    // The probe bound port 0 to obtain a free port and released it when destroyed at the end of
    // the block.
    setSharedValue("listeningPort", std::to_string(port));
    EXPECT_THROW(base.readPortFromConfigAndConnect(factory, "127.0.0.1"), ISocket::Exception);
}

TEST(IpcListenerOwner, FindsTheListenersOfAPort) {
    TCPSocket listener;
    uint16_t port = 0;
    listener.bind(std::string("127.0.0.1"), port);
    std::vector<uid_t> uids;
    std::string why;
    ASSERT_TRUE(lookupIpcListenerUids(port, uids, why)) << why;
    // A socket that is bound but not listening gives a successful lookup with an empty list.
    EXPECT_TRUE(uids.empty()) << "bound is not listening";
    listener.listen();
    ASSERT_TRUE(lookupIpcListenerUids(port, uids, why)) << why;
    EXPECT_EQ(uids, std::vector<uid_t>{::getuid()});
    EXPECT_TRUE(isIpcListenerOwnedBy(port, ::getuid(), why)) << why;
    // Any other uid fails the ownership check, and why then names the listener's actual uid.
    EXPECT_FALSE(isIpcListenerOwnedBy(port, ::getuid() + 1, why));
    EXPECT_NE(why.find("belongs to uid"), std::string::npos) << why;
}

} // namespace
