// labels: root slow
// The agent program as systemd would run it, inside namespaces the test creates: it answers on its
// control socket, brings the tunnel up on vpn.start with a configuration and tears it down on
// vpn.stop, exiting with status 0. The "outside" network is a veth pair to a second namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/system/control_server.h"
#include "platform/linux/system/network_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_netns.h"
#include "utils/linux/netlink_socket.h"

extern char** environ;

namespace {

size_t ourRouteCount(TestNetns& ns) {
    size_t count = 0;
    ns.run([&] {
        Netlink::DefaultDumpSource source;
        std::vector<Netlink::Route> routes;
        Netlink::dumpRoutes(source, AF_INET, routes);
        for (const auto& r : routes) {
            if (r.protocol == kTunnelRouteProtocol) ++count;
        }
    });
    return count;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        const char* bin = std::getenv("VELMORA_BINARY_DIR");
        const char* src = std::getenv("VELMORA_SOURCE_DIR");
        if (!bin || !src) GTEST_SKIP() << "run through ctest (VELMORA_BINARY_DIR, VELMORA_SOURCE_DIR)";
        program_ = std::string(bin) + "/com.velmora.skyvane.agent.extension";
        infoPlist_ = std::string(src) + "/packaging/Info.plist";
        if (access(program_.c_str(), X_OK) != 0) GTEST_SKIP() << "agent program not built";
        agent_ = std::make_unique<TestNetns>("vh15a");
        outside_ = std::make_unique<TestNetns>("vh15o");
        if (!agent_->ok() || !outside_->ok()) GTEST_SKIP() << agent_->error() << outside_->error();
        std::string veth = "vh15p" + std::to_string(getpid() % 100000);
        ASSERT_EQ(TestNetns::spawn({"ip", "link", "add", veth, "netns", agent_->name(), "type", "veth", "peer",
                                    "name", "peer0", "netns", outside_->name()}), 0);
        ASSERT_TRUE(agent_->ip({"link", "set", veth, "name", "phys0"}));
        ASSERT_TRUE(agent_->ip({"addr", "add", "192.0.2.2/24", "dev", "phys0"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "phys0", "up"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(agent_->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "phys0"}));
        ASSERT_TRUE(outside_->ip({"addr", "add", "192.0.2.1/24", "dev", "peer0"}));
        ASSERT_TRUE(outside_->ip({"addr", "add", "198.51.100.10/32", "dev", "peer0"}));
        ASSERT_TRUE(outside_->ip({"link", "set", "peer0", "up"}));
        socket_ = root_ / "control.sock";
    }

    void TearDown() override {
        for (pid_t pid : {pid_, squatter_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    // A process of user nobody in the agent's namespace that binds the abstract Unix socket name
    // and holds it until the test ends; false when it could not.
    bool squatAbstractNameAsNobody(const std::string& name) {
        struct passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) return false;
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        name.copy(addr.sun_path + 1, sizeof(addr.sun_path) - 2);
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ns = ::open(("/run/netns/" + agent_->name()).c_str(), O_RDONLY | O_CLOEXEC);
        int ready[2];
        if (ns < 0 || ::pipe2(ready, O_CLOEXEC) != 0) return false;
        squatter_ = ::fork();
        if (squatter_ == 0) {
            ::close(ready[0]);
            if (::setns(ns, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
                ::setuid(uid) != 0)
                ::_exit(1);
            int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(2);
            char bound = 1;
            if (::write(ready[1], &bound, 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(ns);
        ::close(ready[1]);
        char bound = 0;
        bool held = squatter_ > 0 && ::read(ready[0], &bound, 1) == 1;  // end of file when it failed
        ::close(ready[0]);
        return held;
    }

    // Runs the agent program in the agent's namespace with its folders under root (and its control
    // socket at socketPath, the test's own when empty); -1 on failure.
    pid_t spawnAgent(const std::string& root, const std::string& socketPath = std::string()) {
        std::string rootEnv = "VELMORA_ROOT=" + root;
        std::vector<std::string> argv = {"ip",     "netns",        "exec",     agent_->name(),       "env", rootEnv,
                                         program_, "--info-plist", infoPlist_, "--control-socket",
                                         socketPath.empty() ? socket_ : socketPath};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        return posix_spawnp(&pid, "ip", nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
    }

    void launch() {
        pid_ = spawnAgent(root_.path);
        ASSERT_GT(pid_, 0);
        // Answering, not only bound.
        ASSERT_TRUE(waitFor([&] {
            ControlClient probe;
            std::string error;
            return probe.connect(socket_, error);
        }, 10)) << "no control socket";
    }

    void launchAndConnect(ControlClient& client) {
        launch();
        std::string error;
        ASSERT_TRUE(client.connect(socket_, error)) << error;
    }

    // vpn.start with params; the tunnel's three routes appear.
    void startTunnel(ControlClient& client, const Json::Value& params) {
        ASSERT_TRUE(client.request("vpn.start", params)["ok"].asBool());
        ASSERT_TRUE(waitFor([&] { return ourRouteCount(*agent_) == 3; }, 20)) << ourRouteCount(*agent_);
    }

    // vpn.stop, then the program exits with status 0.
    void stopAndWaitExit(ControlClient& client) {
        EXPECT_TRUE(client.request("vpn.stop", Json::Value(), 20000)["ok"].asBool());
        EXPECT_EQ(waitExit(30), 0);
    }

    // vpn.start parameters with a test configuration (and the DEBUG log level when asked).
    static Json::Value startParams(const std::string& publicKey, bool debugLog = false) {
        Json::Value config(Json::objectValue);
        config["kelvo_token"] = "dGVzdC10b2tlbg==";
        config["public_key"] = publicKey;
        config["kvsg_ip"] = "198.51.100.10";
        config["auth_host"] = "192.0.2.50";
        Json::StreamWriterBuilder builder;
        Json::Value params(Json::objectValue);
        params["options"]["kelvoConfig"] = Json::writeString(builder, config);
        if (debugLog) params["options"]["LogLevel"] = R"({"logLevel":"debug"})";
        return params;
    }

    bool logHas(const char* text) {
        std::ifstream in(root_ / "var/log/velmora/vy-extension.log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    }

    // The exit status of the agent (or of pid), or -1 when it did not end in time.
    int waitExit(int seconds) { return waitExit(pid_, seconds); }
    static int waitExit(pid_t& pid, int seconds) {
        int status = 0;
        bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TempDir root_;
    std::string program_, infoPlist_, socket_;
    std::unique_ptr<TestNetns> agent_, outside_;
    pid_t pid_ = -1;
    pid_t squatter_ = -1;
};

TEST_F(AgentProgram, StartWithConfigurationBringsTheTunnelUpAndStopTearsItDown) {
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    std::string error;
    Json::Value status = client.request("vpn.subscribe");
    ASSERT_TRUE(status["ok"].asBool());
    EXPECT_EQ(status["status"].asString(), "disconnected");
    EXPECT_EQ(client.request("xpc.getListeningPort")["value"].asString(), "47197");

    // A start without options is refused with the provider's error.
    Json::Value refused = client.request("vpn.start");
    EXPECT_FALSE(refused["ok"].asBool());
    EXPECT_EQ(refused["error"]["domain"].asString(), "com.velmora.skyvane.agent.extension");
    EXPECT_EQ(refused["error"]["code"].asInt(), 1);
    EXPECT_EQ(refused["error"]["info"]["Error reason"].asString(), "No Configuration");

    Json::Value params = startParams("-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n", true);
    Json::Value started = client.request("vpn.start", params);
    ASSERT_TRUE(started["ok"].asBool()) << started.toStyledString();

    // The core takes the configuration and applies the tunnel settings: two halves and the
    // exclusion of the authorisation host.
    EXPECT_TRUE(waitFor([&] { return ourRouteCount(*agent_) == 3; }, 20)) << ourRouteCount(*agent_);
    EXPECT_EQ(client.request("vpn.status")["status"].asString(), "connected");

    Json::Value stopped = client.request("vpn.stop", Json::Value(), 20000);
    EXPECT_TRUE(stopped["ok"].asBool());
    EXPECT_EQ(waitExit(30), 0);
    EXPECT_EQ(ourRouteCount(*agent_), 0u);
}

// A fresh RSA public key in PEM text (the secure gateway's key of this test run).
std::string freshPublicKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Sends one datagram from inside the namespace toward an address that only the tunnel routes.
void sendIntoTunnel(TestNetns& ns) {
    ns.run([] {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
        ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(s);
    });
}

// Clock ticks of CPU time the process has used (user and system).
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

TEST_F(AgentProgram, LosingThePhysicalLinkLeadsToRepairWithoutABusyLoop) {
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams(freshPublicKey(), true)));

    // The agent process runs in the namespace through `ip netns exec`, which execs it: same pid.
    ASSERT_TRUE(agent_->ip({"link", "del", "phys0"}));
    // Traffic into the tunnel makes the agent write to the lost link, which starts a repair.
    EXPECT_TRUE(waitFor([&] {
        sendIntoTunnel(*agent_);
        return logHas("Entering state REPAIRING");
    }, 20));
    long before = cpuTicks(pid_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = cpuTicks(pid_) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the agent spins after losing its link";

    stopAndWaitExit(client);
    EXPECT_EQ(ourRouteCount(*agent_), 0u);
}

TEST_F(AgentProgram, TunnelledDatagramLeavesAsCarriageToTheSecureGateway) {
    // The secure gateway's port in the outside namespace.
    int gatewaySocket = -1;
    outside_->run([&] {
        gatewaySocket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(4500);
        inet_pton(AF_INET, "198.51.100.10", &a.sin_addr);
        ASSERT_EQ(::bind(gatewaySocket, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    });
    ASSERT_GE(gatewaySocket, 0);
    timeval tv{1, 0};
    ::setsockopt(gatewaySocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams(freshPublicKey())));

    // A datagram to an outside address is read from the tunnel and carried, from the physical
    // address, to the secure gateway's port through the capture library.
    sockaddr_in from{};
    ssize_t n = -1;
    for (int i = 0; i < 10 && n <= 0; ++i) {
        sendIntoTunnel(*agent_);
        socklen_t len = sizeof(from);
        uint8_t buffer[2048];
        n = ::recvfrom(gatewaySocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    ::close(gatewaySocket);
    EXPECT_GT(n, 0);
    char source[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof(source));
    EXPECT_STREQ(source, "192.0.2.2");

    stopAndWaitExit(client);
}

TEST_F(AgentProgram, SecondAgentInTheNamespaceLeavesTheFirstAlone) {
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    std::string error;
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams("unused")));

    // The same folders: the namespace's lock is held. Other folders, the same socket: it answers.
    TempDir otherRoot;
    for (const std::string& root : {root_.path, otherRoot.path}) {
        pid_t second = spawnAgent(root);
        ASSERT_GT(second, 0);
        EXPECT_EQ(waitExit(second, 15), 1) << root;
        if (second > 0) {
            ::kill(second, SIGKILL);
            ::waitpid(second, nullptr, 0);
        }
    }

    EXPECT_EQ(ourRouteCount(*agent_), 3u);
    EXPECT_EQ(client.request("vpn.status")["status"].asString(), "connected");
    ControlClient another;
    ASSERT_TRUE(another.connect(socket_, error)) << error;
    EXPECT_EQ(another.request("vpn.status")["status"].asString(), "connected");

    stopAndWaitExit(client);
}

// Other folders and another control socket: still the same namespace, so the second agent never
// gets as far as the tunnel device (whose queues it would join) or the routes. A name any user can
// bind decides nothing: user nobody holding "@velmora-agent" keeps neither the first agent from
// starting nor the second from being refused.
TEST_F(AgentProgram, SecondAgentWithItsOwnFoldersAndSocketLeavesTheFirstAlone) {
    ASSERT_TRUE(squatAbstractNameAsNobody("velmora-agent"));
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams("unused")));

    TempDir otherRoot;
    const std::string otherSocket = otherRoot / "other-control.sock";
    pid_t second = spawnAgent(otherRoot.path, otherSocket);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitExit(second, 15), 1);
    if (second > 0) {
        ControlClient other;
        std::string error;
        if (other.connect(otherSocket, error)) {
            Json::Value params = startParams("unused");
            other.request("vpn.start", params);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            other.request("vpn.stop", Json::Value(), 20000);
        }
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }

    EXPECT_EQ(ourRouteCount(*agent_), 3u);
    EXPECT_EQ(client.request("vpn.status")["status"].asString(), "connected");
    stopAndWaitExit(client);
    EXPECT_EQ(ourRouteCount(*agent_), 0u);
}

TEST_F(AgentProgram, DeletedTunnelDeviceIsRepairedAndTheStatusShowsIt) {
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    ASSERT_TRUE(client.request("vpn.subscribe")["ok"].asBool());
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams(freshPublicKey(), true)));
    while (!client.nextEvent(200).isNull()) {
    }

    ASSERT_TRUE(agent_->ip({"link", "del", "skyvane0"}));
    // The loss shows in the status at once, and the repair brings device and routes back.
    Json::Value event = client.nextEvent(10000);
    EXPECT_EQ(event["status"].asString(), "reasserting") << event.toStyledString();
    EXPECT_TRUE(waitFor([&] { return logHas("Entering state REPAIRING"); }, 20));
    EXPECT_TRUE(waitFor([&] { return ourRouteCount(*agent_) == 3; }, 30)) << ourRouteCount(*agent_);
    EXPECT_TRUE(waitFor([&] { return client.request("vpn.status")["status"].asString() == "connected"; }, 10));
    EXPECT_TRUE(agent_->ip({"link", "show", "skyvane0"}));

    stopAndWaitExit(client);
    EXPECT_EQ(ourRouteCount(*agent_), 0u);
}

TEST_F(AgentProgram, TerminationSignalStopsTheTunnelAndExitsCleanly) {
    ControlClient client;
    ASSERT_NO_FATAL_FAILURE(launchAndConnect(client));
    ASSERT_NO_FATAL_FAILURE(startTunnel(client, startParams("unused")));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);  // what systemd sends on stop
    EXPECT_EQ(waitExit(20), 0);
    EXPECT_EQ(ourRouteCount(*agent_), 0u);
}

TEST_F(AgentProgram, MissingServiceNameStopsTheProgram) {
    std::string plist = root_ / "Info.plist";
    FILE* f = fopen(plist.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NetworkExtension</key><dict/></dict></plist>", f);
    fclose(f);
    infoPlist_ = plist;
    std::vector<std::string> argv = {program_, "--info-plist", infoPlist_, "--control-socket", socket_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, args.data(), environ), 0);
    EXPECT_EQ(waitExit(10), 1);
    EXPECT_NE(access(socket_.c_str(), F_OK), 0);
}

}  // namespace
