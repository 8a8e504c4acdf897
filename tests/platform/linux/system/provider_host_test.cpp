// labels: tsan
// The host's status machine and calls into the provider, over a fake flow, applier and provider;
// the order of a start and a stop that cross, and a start whose requester has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/linux/system/control_service.h"
#include "platform/linux/system/provider_host.h"
#include "tests/support/temp_dir.h"

namespace {

class FakeFlow : public IPacketFlow {
public:
    bool readPackets(ReadCompletion) override { return true; }
    void cancelPendingRead() override {}
    bool writePacket(const uint8_t*, size_t, int) override { return true; }
    void close() override { closed = true; }
    bool lost() const override { return isLost; }
    void setLostHandler(std::function<void()> handler) override { lostHandler = std::move(handler); }
    // What the device's deletion does to the real flow.
    void lose() {
        isLost = true;
        if (lostHandler) lostHandler();
    }
    std::atomic<bool> closed{false};
    std::atomic<bool> isLost{false};
    std::function<void()> lostHandler;
};

class FakeApplier : public INetworkSettingsApplier {
public:
    int apply(const std::string& ifname, const TunnelNetworkSettings&) override {
        std::lock_guard<std::mutex> g(m);
        applied.push_back(ifname);
        return applyResult;
    }
    int removeAll(const std::string&) override {
        std::lock_guard<std::mutex> g(m);
        ++removals;
        return 0;
    }
    std::mutex m;
    std::vector<std::string> applied;
    int removals = 0;
    int applyResult = 0;
};

class FakeProvider : public TunnelProviderBase {
public:
    void startTunnelWithOptions(const TunnelStartOptions& options, ProviderCompletion completion) override {
        lastOptions = options;
        ++starts;
        if (deferStart) {
            pendingStart = std::move(completion);
            return;
        }
        if (!options) {
            completion(ProviderError{"com.velmora.skyvane.agent.extension", 1, {{"Error reason", "No Configuration"}}});
        } else {
            completion(std::nullopt);
        }
    }
    void stopTunnelWithReason(TunnelStopReason reason, std::function<void()> completion) override {
        lastReason = reason;
        ++stops;
        if (deferStop) {
            pendingStop = std::move(completion);
            return;
        }
        completion();
    }
    void handleAppMessage(const std::string&, std::function<void(const std::optional<std::string>&)> completion) override {
        if (onMessage) onMessage();
        completion(std::nullopt);
    }
    TunnelStartOptions lastOptions;
    // The start answers when the test calls pendingStart.
    bool deferStart = false;
    ProviderCompletion pendingStart;
    // The stop answers when the test calls pendingStop.
    bool deferStop = false;
    std::function<void()> pendingStop;
    std::function<void()> onMessage;
    std::atomic<int> starts{0}, stops{0};
    std::atomic<TunnelStopReason> lastReason{TunnelStopReason::None};
};

class ProviderHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider = std::make_shared<FakeProvider>();
        applier = std::make_shared<FakeApplier>();
        flow = std::make_shared<FakeFlow>();
        // Work the host queued may keep it alive past this fixture and call the observer below:
        // TearDown waits until the host is deleted.
        auto gone = std::make_shared<std::promise<void>>();
        hostGone = gone->get_future();
        auto* created = new ProviderHost(
            provider,
            [this](const std::string&, std::string& error) -> std::shared_ptr<IPacketFlow> {
                if (failFlow) {
                    error = "no device";
                    return nullptr;
                }
                return replacement ? replacement : flow;
            },
            applier, "skyvane0");
        host = std::shared_ptr<ProviderHost>(created, [gone](ProviderHost* h) {
            delete h;
            gone->set_value();
        });
        host->addStatusObserver([this](TunnelStatus s) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
            cv.notify_all();
        });
    }
    void TearDown() override {
        host.reset();
        EXPECT_EQ(hostGone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    std::optional<ProviderError> startWith(const TunnelStartOptions& options) {
        std::promise<std::optional<ProviderError>> p;
        host->start(options, [&](const std::optional<ProviderError>& e) { p.set_value(e); });
        return p.get_future().get();
    }
    bool waitFor(TunnelStatus s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return host->status() == s; });
    }
    std::vector<TunnelStatus> statuses() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }

    std::shared_ptr<FakeProvider> provider;
    std::shared_ptr<FakeApplier> applier;
    std::shared_ptr<FakeFlow> flow;
    std::shared_ptr<ProviderHost> host;
    std::future<void> hostGone;
    std::atomic<bool> failFlow{false};
    std::shared_ptr<FakeFlow> replacement;  // the flow of a device opened again
    std::mutex m;
    std::condition_variable cv;
    std::vector<TunnelStatus> seen;
};

TEST_F(ProviderHostTest, StartWithoutOptionsFailsWithTheProvidersError) {
    auto err = startWith(std::nullopt);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, "com.velmora.skyvane.agent.extension");
    EXPECT_EQ(err->code, 1);
    EXPECT_EQ(err->userInfo["Error reason"], "No Configuration");
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    EXPECT_TRUE(flow->closed);
    EXPECT_EQ(statuses(), (std::vector<TunnelStatus>{TunnelStatus::Connecting, TunnelStatus::Disconnected}));
}

TEST_F(ProviderHostTest, StartStopCycleRemovesRoutesAndClosesTheFlow) {
    auto err = startWith(std::map<std::string, std::string>{{"kelvoConfig", "{}"}});
    EXPECT_FALSE(err);
    EXPECT_EQ(host->status(), TunnelStatus::Connected);
    EXPECT_EQ(provider->packetFlow(), flow);
    EXPECT_EQ(applier->removals, 1);  // leftovers of an earlier run
    EXPECT_TRUE(startWith(std::map<std::string, std::string>{}).has_value());  // already started

    std::promise<void> stopped;
    host->stop(TunnelStopReason::UserInitiated, [&] { stopped.set_value(); });
    stopped.get_future().get();
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    EXPECT_EQ(provider->lastReason.load(), TunnelStopReason::UserInitiated);
    EXPECT_TRUE(flow->closed);
    EXPECT_EQ(applier->removals, 2);
    EXPECT_EQ(statuses(), (std::vector<TunnelStatus>{TunnelStatus::Connecting, TunnelStatus::Connected,
                                                     TunnelStatus::Disconnecting, TunnelStatus::Disconnected}));
    // A stop while stopped completes at once and calls nothing.
    std::promise<void> again;
    host->stop(TunnelStopReason::UserInitiated, [&] { again.set_value(); });
    again.get_future().get();
    EXPECT_EQ(provider->stops.load(), 1);
}

TEST_F(ProviderHostTest, FlowThatCannotOpenFailsTheStart) {
    failFlow = true;
    auto err = startWith(std::map<std::string, std::string>{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, ProviderHost::kErrorDomain);
    EXPECT_EQ(provider->starts.load(), 0);
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    EXPECT_EQ(applier->removals, 0);  // a busy device may be another agent's: its routes stay
}

TEST_F(ProviderHostTest, SettingsAreAppliedOnlyWhileRunningAndErrorsReported) {
    auto settings = std::make_shared<TunnelNetworkSettings>("172.86.175.254");
    std::promise<std::optional<ProviderError>> before;
    provider->setTunnelNetworkSettings(settings, [&](const auto& e) { before.set_value(e); });
    EXPECT_TRUE(before.get_future().get().has_value());

    ASSERT_FALSE(startWith(std::map<std::string, std::string>{}));
    std::promise<std::optional<ProviderError>> ok;
    provider->setTunnelNetworkSettings(settings, [&](const auto& e) { ok.set_value(e); });
    EXPECT_FALSE(ok.get_future().get().has_value());
    EXPECT_EQ(host->currentSettings(), settings);

    applier->applyResult = EPERM;
    std::promise<std::optional<ProviderError>> refused;
    provider->setTunnelNetworkSettings(settings, [&](const auto& e) { refused.set_value(e); });
    auto e = refused.get_future().get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, EPERM);
}

TEST_F(ProviderHostTest, LostDeviceEndsConnectedAndIsOpenedAgainForTheNextSettings) {
    ASSERT_FALSE(startWith(std::map<std::string, std::string>{}));
    ASSERT_EQ(host->status(), TunnelStatus::Connected);
    replacement = std::make_shared<FakeFlow>();
    flow->lose();
    EXPECT_EQ(host->status(), TunnelStatus::Reasserting);
    EXPECT_FALSE(flow->closed);

    // The provider's repair applies the settings again: on a device opened afresh.
    auto settings = std::make_shared<TunnelNetworkSettings>("172.86.175.254");
    provider->setReasserting(false);
    std::promise<std::optional<ProviderError>> applied;
    provider->setTunnelNetworkSettings(settings, [&](const auto& e) { applied.set_value(e); });
    EXPECT_FALSE(applied.get_future().get().has_value());
    EXPECT_EQ(provider->packetFlow(), replacement);
    EXPECT_TRUE(flow->closed);
    EXPECT_EQ(host->status(), TunnelStatus::Connected);

    // A device that cannot be opened again fails the settings, which the provider reports.
    replacement->lose();
    failFlow = true;
    std::promise<std::optional<ProviderError>> refused;
    provider->setTunnelNetworkSettings(settings, [&](const auto& e) { refused.set_value(e); });
    auto e = refused.get_future().get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ENODEV);
}

TEST_F(ProviderHostTest, ReassertingOnlyWhileConnected) {
    provider->setReasserting(true);
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    ASSERT_FALSE(startWith(std::map<std::string, std::string>{}));
    provider->setReasserting(true);
    EXPECT_EQ(host->status(), TunnelStatus::Reasserting);
    provider->setReasserting(false);
    EXPECT_EQ(host->status(), TunnelStatus::Connected);
}

TEST_F(ProviderHostTest, CancelStopsTheProviderWithFailure) {
    ASSERT_FALSE(startWith(std::map<std::string, std::string>{}));
    provider->cancelTunnelWithError(ProviderError{"d", 5, {}});
    EXPECT_TRUE(waitFor(TunnelStatus::Disconnected));
    EXPECT_EQ(provider->lastReason.load(), TunnelStopReason::ProviderFailed);
    EXPECT_EQ(provider->stops.load(), 1);
}

TEST_F(ProviderHostTest, ProviderWithoutHostIsHarmless) {
    host.reset();
    EXPECT_EQ(provider->packetFlow(), nullptr);
    std::optional<ProviderError> got;
    provider->setTunnelNetworkSettings(nullptr, [&](const auto& e) { got = e; });
    EXPECT_TRUE(got.has_value());
    provider->setReasserting(true);
    provider->cancelTunnelWithError(std::nullopt);
}

}  // namespace

// A stop that comes while the provider's start has not answered waits for that answer: the
// provider is never stopped before it has started, and the tunnel ends stopped.
TEST_F(ProviderHostTest, StopDuringAStartStopsOnceTheStartHasAnswered) {
    provider->deferStart = true;
    std::atomic<int> startAnswers{0};
    host->start(std::map<std::string, std::string>{{"kelvoConfig", "{}"}},
                [&](const std::optional<ProviderError>& e) {
                    EXPECT_FALSE(e);
                    ++startAnswers;
                });
    // A second start meanwhile is refused.
    EXPECT_TRUE(startWith(std::map<std::string, std::string>{}));
    std::atomic<bool> stopped{false};
    host->stop(TunnelStopReason::UserInitiated, [&] { stopped = true; });
    EXPECT_EQ(provider->stops, 0);
    EXPECT_FALSE(stopped);

    provider->pendingStart(std::nullopt);
    EXPECT_EQ(startAnswers, 1);
    EXPECT_EQ(provider->stops, 1);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    EXPECT_TRUE(flow->closed);
    EXPECT_EQ(statuses(), (std::vector<TunnelStatus>{TunnelStatus::Connecting, TunnelStatus::Connected,
                                                     TunnelStatus::Disconnecting, TunnelStatus::Disconnected}));
}

// The control socket: a start read after its sender has closed the connection (the program ended
// with the request unanswered) starts nothing.
TEST_F(ProviderHostTest, AStartWhoseRequesterHasGoneIsNotCarriedOut) {
    TempDir dir;
    ControlService service(host);
    ControlServer server([&](const Json::Value& request, const std::string& op, int64_t id,
                             const std::shared_ptr<ControlServer::Connection>& connection,
                             ControlServer::Reply reply) { service.handle(request, op, id, connection, reply); },
                         [](const ucred&, std::string&) { return true; });
    std::string error;
    ASSERT_TRUE(server.listen(dir / "agent.sock", error)) << error;
    // The server is held inside the message until the client has gone; the start comes after it.
    std::promise<void> entered, gone;
    std::shared_future<void> goneFuture = gone.get_future().share();
    provider->onMessage = [&] {
        entered.set_value();
        goneFuture.wait();
    };
    ControlClient client;
    ASSERT_TRUE(client.connect(dir / "agent.sock", error)) << error;
    Json::Value message = ControlProtocol::makeRequest(1, ControlProtocol::kOpMessage);
    message["data"] = "Wakeup";
    Json::Value start = ControlProtocol::makeRequest(2, ControlProtocol::kOpStart);
    start["options"]["kelvoConfig"] = "{}";
    std::vector<uint8_t> bytes = ControlProtocol::encodeFrame(message);
    std::vector<uint8_t> second = ControlProtocol::encodeFrame(start);
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(client.sendRaw(bytes));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    client.close();
    gone.set_value();
    for (int i = 0; i < 500 && server.connectionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(provider->starts, 0);
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
    server.stop();
}

// The agent's process ends once a started tunnel has stopped: from that stop on (Disconnecting
// included) and once the process is ending, a start is refused as ending and reaches no provider.
// A host without the setting, and a stop with nothing started, go on as before.
TEST_F(ProviderHostTest, AStartAfterTheStopOfAnEndingAgentIsRefusedAsEnding) {
    const std::map<std::string, std::string> options{{"kelvoConfig", "{}"}};
    auto isEnding = [](const std::optional<ProviderError>& e) {
        return e && e->domain == ControlProtocol::kErrorDomain && e->code == ControlProtocol::kEnding &&
               e->userInfo.at("reason") == "the agent is ending";
    };
    auto stopNow = [&] {
        std::promise<void> stopped;
        host->stop(TunnelStopReason::UserInitiated, [&] { stopped.set_value(); });
        stopped.get_future().get();
    };
    ASSERT_FALSE(startWith(options));
    stopNow();
    ASSERT_FALSE(startWith(options));  // without the setting
    stopNow();

    host->setEndsAfterStop(true);
    stopNow();  // nothing started: nothing ends
    ASSERT_FALSE(startWith(options));
    provider->deferStop = true;
    std::atomic<bool> stopped{false};
    host->stop(TunnelStopReason::UserInitiated, [&] { stopped = true; });
    ASSERT_EQ(host->status(), TunnelStatus::Disconnecting);
    EXPECT_TRUE(isEnding(startWith(options)));
    provider->pendingStop();
    EXPECT_TRUE(stopped);
    ASSERT_EQ(host->status(), TunnelStatus::Disconnected);
    EXPECT_TRUE(isEnding(startWith(options)));
    EXPECT_TRUE(isEnding(startWith(std::nullopt)));
    EXPECT_EQ(provider->starts, 3);
}

TEST_F(ProviderHostTest, AStartOnceTheProcessIsEndingIsRefusedAsEnding) {
    host->setEnding();
    auto err = startWith(std::map<std::string, std::string>{{"kelvoConfig", "{}"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ControlProtocol::kEnding);
    EXPECT_EQ(provider->starts, 0);
    EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
}
