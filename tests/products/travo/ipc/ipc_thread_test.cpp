// labels: root
// The listener's own port choice, inside a network namespace of the test so that 47111 is free.
#include "products/travo/ipc/ipc_thread.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_netns.h"
#include "utils/igateway_config.h"

namespace {

using namespace std::chrono_literals;

// Config store the listener publishes its port into. Every read throws as a missing key. Writes
// and reads share one mutex because the listener's thread writes while the test thread polls
// through get.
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
        // Checks count first, so a poll for an unset key returns "" without inserting an empty
        // entry into the map.
        return values.count(key) ? values[key] : "";
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

class CountingListener : public ipcThread {
public:
    using ipcThread::ipcThread;
    // Stops the listener's thread and waits for it in the derived destructor, so handleAccept is
    // no longer running when this class's members, accepted among them, are destroyed.
    ~CountingListener() override {
        requestStop();
        wait();
    }
    // Each accepted socket is handed over here and deleted at once. Only a non-null one is
    // counted.
    void handleAccept(TCPSocket* socket) override {
        if (socket != nullptr) {
            delete socket;
            accepted.fetch_add(1);
        }
    }
    std::atomic<int> accepted{0};
};

std::string waitFor(RecordingConfig& config) {
    // Polls up to 2000 times, 10 ms apart, about 20 s in all. Returns "" if no port was published
    // by then.
    for (int i = 0; i < 2000; ++i) {
        std::string v = config.get("listeningPort");
        if (!v.empty())
            return v;
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// Starts a listener of port 0 on loopback and returns the port it publishes ("" when none).
std::string startAndWaitForPort(CountingListener& listener) {
    auto config = std::make_shared<RecordingConfig>();
    // The store is set before start so that the thread publishes into it. The local shared pointer
    // keeps it alive while waitFor reads it.
    listener.setConfig(config);
    listener.setAcceptWait({0, 20000});
    listener.start();
    return waitFor(*config);
}

// A namespace of the test's own with loopback up, so that 47111 is free.
class IpcThreadInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = TestNetns::whyNotRunnable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ns = std::make_unique<TestNetns>("vipc");
        ASSERT_TRUE(ns->ok()) << ns->error();
        ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
    }

    std::unique_ptr<TestNetns> ns;
};

TEST_F(IpcThreadInNamespace, PortZeroMeans47111AndIsPublished) {
    ASSERT_TRUE(ns->run([] {
        CountingListener listener(0, "127.0.0.1");
        EXPECT_EQ(startAndWaitForPort(listener), "47111");
        TCPSocket client;
        EXPECT_TRUE(client.connect("127.0.0.1", 47111));
        // Waits up to about 20 s for the listener's thread to accept the connection and count it.
        for (int i = 0; i < 2000 && listener.accepted.load() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(listener.accepted.load(), 1);
    }));
}

TEST_F(IpcThreadInNamespace, Taken47111FallsBackToAPortTheSystemPicks) {
    ASSERT_TRUE(ns->run([] {
        // This socket keeps 47111 bound and listening for the whole lambda, so the listener has to
        // take another port.
        TCPSocket other;
        uint16_t taken = 47111;
        ASSERT_TRUE(other.bind(std::string("127.0.0.1"), taken));
        ASSERT_TRUE(other.listen());

        CountingListener withStore(0, "127.0.0.1");
        std::string port = startAndWaitForPort(withStore);
        EXPECT_FALSE(port.empty());
        EXPECT_NE(port, "47111");
    }));
}

// Needs no namespace. A text that is no address and an address with a prefix length are both
// refused. Binding with port 0 writes the chosen port back into the variable, and a closed server
// cannot bind again.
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
