// A core built on fakes for tests: a fake platform and IPC server, the state machine on a fake
// clock with a manual task queue, and a temporary working folder made current for its life.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "products/travo/flow_info.h"
#include "products/travo/t_travo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/travo_fakes.h"
#include "utils/hash.h"

namespace travotest {

inline std::string base64(const std::string& text) {
    std::string out;
    base64Encode(std::vector<uint8_t>(text.begin(), text.end()), out);
    return out;
}

inline const char* testPublicKey() {
    return "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\n"
           "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END PUBLIC KEY-----\n";
}

// A complete configuration as the application sends it.
inline T::JsonWrapper authConfig(const std::string& kvsgIp = "10.1.2.3") {
    T::JsonWrapper config;
    config["kelvo_token"] = base64("agent-token-0123456789");
    config["public_key"] = testPublicKey();
    config["kvsg_ip"] = kvsgIp;
    config["auth_host"] = "auth.example.com";
    return config;
}

class TravoHarness {
public:
    // factory: the class factory to build on (a FakeClassFactory when null).
    explicit TravoHarness(std::shared_ptr<FakeClassFactory> withFactory = nullptr) {
        if (withFactory) factory = std::move(withFactory);
        char buffer[4096];
        if (::getcwd(buffer, sizeof(buffer)) != nullptr) previousFolder = buffer;
        if (::chdir(dir.path.c_str()) != 0) previousFolder.clear();
        queue = new ManualTaskQueue(clock);
        TravoParts parts;
        parts.platform = platform;
        parts.machineClock = clock.function();
        parts.machineQueue = CountedPtr<TaskQueue::Queue>(queue);
        std::shared_ptr<IGatewayClassFactory> f = factory;
        core = std::make_unique<tTravo>(f, parts);
        // The fake host's physical address is not this host's: NAT ports are held without sockets.
        FlowTableOptions flowOptions;
        flowOptions.holdPort = [](const Ipv4Addr&, uint16_t) { return 0; };
        core->flowThread = std::make_unique<flowInfoThread>(flowOptions);
        core->datapathClock = [this]() { return dataMs.load(); };
        core->datapathProbe = []() {};
    }
    ~TravoHarness() {
        settle();
        core.reset();
        if (!previousFolder.empty() && ::chdir(previousFolder.c_str()) != 0) {
        }
    }

    // Enters STANDBY on this thread, then lets the follow-up run.
    void start() {
        core->startTravo();
        settle();
    }
    void settle() {
        if (core) queue->settle();
    }
    void advanceMs(int64_t ms) {
        queue->advanceMs(ms);
        settle();
    }
    int state() const { return core->getGatewayState(); }
    void configure(const std::string& kvsgIp = "10.1.2.3") {
        core->onSetKelvoAuthConfig(authConfig(kvsgIp));
        settle();
    }
    // Starts and configures: the machine ends in ACTIVE.
    void activate() {
        start();
        configure();
    }
    std::vector<std::string> trayWords() { return server()->events("tray:"); }
    std::vector<std::string> reportedStates() { return server()->events("state:"); }
    std::shared_ptr<FakeIpcServer> server() { return factory->server; }

    TempDir dir{"travo_core"};
    std::string previousFolder;
    FakeClock clock;
    ManualTaskQueue* queue = nullptr;  // owned by the state machine
    std::shared_ptr<FakeTravoPlatform> platform = std::make_shared<FakeTravoPlatform>();
    std::shared_ptr<FakeClassFactory> factory = std::make_shared<FakeClassFactory>();
    std::atomic<int64_t> dataMs{5000000};
    std::unique_ptr<tTravo> core;
};

}  // namespace travotest
