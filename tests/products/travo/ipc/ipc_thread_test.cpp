// labels: root
// The listener's own port choice, inside a network namespace of the test so that 47111 is free.
#include "products/travo/ipc/ipc_thread.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_netns.h"
#include "utils/igateway_config.h"

namespace {

using namespace std::chrono_literals;

class RecordingConfig : public IGatewayConfig {
public:
    void getValue(const char*, std::string&) override { T_THROW(IGatewayConfig::Exception, "Key not found"); }
    void setValue(const char* key, const char* value) override {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = value;
    }
    void deleteValue(const char*) override {}
    void openSubkey(const char*, std::shared_ptr<IGatewayConfig>&) override {}
    T::JsonWrapper& toJson(T::JsonWrapper& j) override { return j; }
    std::string get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex);
        return values.count(key) ? values[key] : "";
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

class CountingListener : public ipcThread {
public:
    using ipcThread::ipcThread;
    ~CountingListener() override {
        requestStop();
        wait();
    }
    void handleAccept(TCPSocket* socket) override {
        if (socket != nullptr) {
            delete socket;
            accepted.fetch_add(1);
        }
    }
    std::atomic<int> accepted{0};
};

std::string waitFor(RecordingConfig& config) {
    for (int i = 0; i < 2000; ++i) {
        std::string v = config.get("listeningPort");
        if (!v.empty())
            return v;
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

TEST(IpcThread, PortZeroMeans47111AndIsPublished) {
    std::string why = TestNetns::whyNotRunnable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TestNetns ns("vipc");
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.run([] {
        auto config = std::make_shared<RecordingConfig>();
        CountingListener listener(0, "127.0.0.1");
        listener.setConfig(config);
        listener.setAcceptWait({0, 20000});
        listener.start();
        EXPECT_EQ(waitFor(*config), "47111");
        TCPSocket client;
        EXPECT_TRUE(client.connect("127.0.0.1", 47111));
        for (int i = 0; i < 2000 && listener.accepted.load() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(listener.accepted.load(), 1);
    }));
}

TEST(IpcThread, Taken47111FallsBackToAPortTheSystemPicks) {
    std::string why = TestNetns::whyNotRunnable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TestNetns ns("vipc");
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.run([] {
        TCPSocket other;
        uint16_t taken = 47111;
        ASSERT_TRUE(other.bind(std::string("127.0.0.1"), taken));
        ASSERT_TRUE(other.listen());

        auto config = std::make_shared<RecordingConfig>();
        CountingListener withStore(0, "127.0.0.1");
        withStore.setConfig(config);
        withStore.setAcceptWait({0, 20000});
        withStore.start();
        std::string port = waitFor(*config);
        EXPECT_FALSE(port.empty());
        EXPECT_NE(port, "47111");
    }));
}

TEST(IpcThread, BadBindAddressIsRefused) {
    tcpServer server;
    EXPECT_THROW(server.setAddr("not-an-address"), ISocket::Exception);
    EXPECT_THROW(server.setAddr("127.0.0.1/8"), ISocket::Exception);
    server.setAddr("127.0.0.1");
    uint16_t port = 0;
    EXPECT_TRUE(server.bind(port));
    EXPECT_NE(port, 0);
    server.close();
    EXPECT_FALSE(server.bind(port));
}

} // namespace
