// labels: root
// As root: a listener on the agent's port that another user made is refused, root's is taken.
#include "utils/gateway_service_client_base.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/KelvoClient/Source Files/tray_ipc_client_thread.h"
#include "products/travo/ipc/ipc_peer_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/tray_link_fixture.h"

namespace {

using namespace traylink;

constexpr uid_t kNobody = 65534;

// A listener on 127.0.0.1 whose socket belongs to uid (made under that file-system uid).
std::unique_ptr<TCPSocket> listenerOwnedBy(uid_t uid, uint16_t& port) {
    ::setfsuid(uid);
    auto socket = std::make_unique<TCPSocket>();
    ::setfsuid(0);
    port = 0;
    socket->bind(std::string("127.0.0.1"), port);
    socket->listen();
    socket->setNonBlocking();
    return socket;
}

TEST(GatewayServiceClientBaseRoot, ForeignOwnedListenerIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    root();
    auto logs = LogCapture::install(LL_DEBUG);
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<VyClientClassFactory>();
    GatewayServiceClientBase base; // requires root by default

    uint16_t port = 0;
    auto foreign = listenerOwnedBy(kNobody, port);
    std::vector<uid_t> uids;
    std::string why;
    ASSERT_TRUE(lookupIpcListenerUids(port, uids, why)) << why;
    ASSERT_EQ(uids, std::vector<uid_t>{kNobody});
    setSharedValue("listeningPort", std::to_string(port));
    EXPECT_THROW(base.readPortFromConfigAndConnect(factory, "127.0.0.1"), ISocket::Exception);
    bool refused = false;
    for (const auto& t : logs->texts("GatewayServiceClientBase"))
        refused |= t.find("belongs to uid 65534, not 0") != std::string::npos;
    EXPECT_TRUE(refused);
    // Nothing was sent: the refused connection carries no byte.
    ISocket* accepted = nullptr;
    eventually([&] { return (accepted = foreign->accept()) != nullptr; });
    ASSERT_NE(accepted, nullptr);
    std::unique_ptr<ISocket> conn(accepted);
    uint8_t byte = 0;
    EXPECT_EQ(::recv(conn->getFd(), &byte, 1, 0), 0);

    // The client thread, with its default owner (root), never comes up on that listener.
    {
        TrayIpcClientThread thread;
        std::atomic<int> pauses{0};
        thread.setPause([&](std::chrono::milliseconds) {
            ++pauses;
            std::this_thread::sleep_for(5ms);
        });
        thread.start();
        ASSERT_TRUE(eventually([&] { return pauses.load() >= 3; }));
        EXPECT_FALSE(thread.connected.load());
        EXPECT_FALSE(thread.getClientIPC());
        thread.exitThread = true;
        thread.wait();
    }

    auto own = listenerOwnedBy(0, port);
    setSharedValue("listeningPort", std::to_string(port));
    EXPECT_TRUE(base.readPortFromConfigAndConnect(factory, "127.0.0.1"));
}

} // namespace
