// labels: tsan
// The host's status machine and calls into the provider, over a fake flow, applier and provider;
// the order of a start and a stop that cross, and a start whose requester has gone or only stopped writing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/linux/system/control_service.h"
#include "platform/linux/system/provider_host.h"
#include "tests/support/log_capture.h"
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
        if (onStart) onStart();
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
    std::function<void()> onStart;  // before the start answers; may throw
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
                if (throwingFlow) throw std::runtime_error("device broke");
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
    std::atomic<bool> throwingFlow{false};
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

// A raw client of the control socket, which may shut one side of its connection.
int connectRaw(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The answers read on fd by id, until `count` have come or the stream ends.
std::map<int64_t, Json::Value> readAnswers(int fd, size_t count) {
    std::map<int64_t, Json::Value> answers;
    ControlProtocol::FrameReader reader;
    std::string text;
    uint8_t buffer[4096];
    while (answers.size() < count) {
        if (reader.next(text) == ControlProtocol::FrameReader::Result::Frame) {
            Json::Value answer;
            std::string error;
            if (ControlProtocol::parseMessage(text, answer, error)) answers[answer["id"].asInt64()] = answer;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        reader.append(buffer, static_cast<size_t>(n));
    }
    return answers;
}

// The control socket: a start read after its sender has closed the connection (the program ended
// with the request unanswered) starts nothing; a sender that has only shut its writing side still
// reads, so its start is carried out and answered.
TEST_F(ProviderHostTest, AStartWhoseRequesterHasGoneIsNotCarriedOutButOneThatOnlyStoppedWritingIs) {
    struct Case {
        const char* name;
        int shut;  // how the requester ends its side; -1: it closes
        int starts;
    };
    auto capture = LogCapture::install(LL_TRACE);
    provider->deferStart = true;
    // The rows that start nothing come first: the host keeps the tunnel of the last row.
    for (const Case& c : {Case{"closed", -1, 0}, Case{"shut both sides", SHUT_RDWR, 0},
                          Case{"shut its writing side", SHUT_WR, 1}}) {
        SCOPED_TRACE(c.name);
        capture->clear();
        TempDir dir;
        ControlService service(host);
        ControlServer server([&](const Json::Value& request, const std::string& op, int64_t id,
                                 const std::shared_ptr<ControlServer::Connection>& connection,
                                 ControlServer::Reply reply) { service.handle(request, op, id, connection, reply); },
                             [](const ucred&, std::string&) { return true; });
        std::string error;
        ASSERT_TRUE(server.listen(dir / "agent.sock", error)) << error;
        // The server is held inside the message until the client has ended its side; the start comes after it.
        std::promise<void> entered, ended;
        std::shared_future<void> endedFuture = ended.get_future().share();
        provider->onMessage = [&] {
            entered.set_value();
            endedFuture.wait();
        };
        int fd = connectRaw(dir / "agent.sock");
        ASSERT_GE(fd, 0);
        Json::Value message = ControlProtocol::makeRequest(1, ControlProtocol::kOpMessage);
        message["data"] = "Wakeup";
        Json::Value start = ControlProtocol::makeRequest(2, ControlProtocol::kOpStart);
        start["options"]["kelvoConfig"] = "{}";
        std::vector<uint8_t> bytes = ControlProtocol::encodeFrame(message);
        std::vector<uint8_t> second = ControlProtocol::encodeFrame(start);
        bytes.insert(bytes.end(), second.begin(), second.end());
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        if (c.shut < 0) {
            ::close(fd);
            fd = -1;
        } else {
            ::shutdown(fd, c.shut);
        }
        ended.set_value();
        if (c.shut == SHUT_WR) {
            // The start is answered after the server has read the end of the stream (and kept the
            // connection or ended it), as a real start is.
            auto sawEnd = [&] {
                for (const std::string& line : capture->texts("ControlServer"))
                    if (line.ends_with("sends no more requests") || line.ends_with(" gone")) return true;
                return false;
            };
            for (int i = 0; i < 1000 && !sawEnd(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(sawEnd());
            ASSERT_TRUE(provider->pendingStart) << "the start was not carried out";
            provider->pendingStart(std::nullopt);
            std::map<int64_t, Json::Value> answers = readAnswers(fd, 2);
            EXPECT_TRUE(answers[1]["ok"].asBool()) << answers[1];
            EXPECT_TRUE(answers[2]["ok"].asBool()) << answers[2];
        }
        if (fd >= 0) ::close(fd);
        for (int i = 0; i < 500 && server.connectionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.connectionCount(), 0u);
        EXPECT_EQ(provider->starts, c.starts);
        EXPECT_EQ(host->status(), c.starts ? TunnelStatus::Connected : TunnelStatus::Disconnected);
        server.stop();
        provider->onMessage = nullptr;
    }
}

// Whoever answers a request may be a peer that does not read: no answer is given while the
// data path's lock is held. Each answer below takes the tunnel's flow from another thread
// before it returns.
TEST_F(ProviderHostTest, AnswersAreGivenOutsideTheLockOfThePacketFlow) {
    auto flowFree = [this] {
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> done = taken->get_future();
        std::thread([h = host, taken] {
            h->packetFlow();
            taken->set_value();
        }).detach();
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    const TunnelStartOptions options = std::map<std::string, std::string>{{"kelvoConfig", "{}"}};
    std::atomic<int> answered{0};
    std::atomic<bool> freeMeanwhile{true};
    auto check = [&] {
        if (!flowFree()) freeMeanwhile = false;
        ++answered;
    };

    host->stop(TunnelStopReason::UserInitiated, check);  // a stop while stopped
    provider->deferStart = true;
    host->start(options, [&](const std::optional<ProviderError>&) { check(); });
    host->start(options, [&](const std::optional<ProviderError>& e) {  // refused while starting
        EXPECT_TRUE(e);
        check();
    });
    provider->pendingStart(std::nullopt);
    ASSERT_EQ(host->status(), TunnelStatus::Connected);
    host->start(options, [&](const std::optional<ProviderError>& e) {  // refused while started
        EXPECT_TRUE(e);
        check();
    });
    host->stop(TunnelStopReason::UserInitiated, check);
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(freeMeanwhile);
}

// A start that throws before its provider answers ends as failed: the stop that waited for it
// is answered, the device is closed and the next start is carried out.
TEST_F(ProviderHostTest, AStartThatThrowsEndsAsFailed) {
    const TunnelStartOptions options = std::map<std::string, std::string>{{"kelvoConfig", "{}"}};
    struct Case {
        const char* where;
        bool providerThrows;
        bool deviceOpened;
    };
    for (const Case& c : {Case{"in the provider's start", true, true}, Case{"opening the device", false, false}}) {
        SCOPED_TRACE(c.where);
        std::atomic<bool> stopped{false};
        auto stopMeanwhile = [&] {
            host->stop(TunnelStopReason::UserInitiated, [&] { stopped = true; });
        };
        provider->onStart = [&] {
            stopMeanwhile();
            if (c.providerThrows) throw std::runtime_error("provider broke");
        };
        throwingFlow = !c.providerThrows;
        flow->closed = false;
        EXPECT_ANY_THROW(host->start(options, [](const std::optional<ProviderError>&) { ADD_FAILURE(); }));
        if (!c.deviceOpened) stopMeanwhile();
        EXPECT_TRUE(stopped);
        EXPECT_EQ(host->status(), TunnelStatus::Disconnected);
        EXPECT_EQ(flow->closed.load(), c.deviceOpened);

        provider->onStart = nullptr;
        throwingFlow = false;
        EXPECT_FALSE(startWith(options));
        EXPECT_EQ(host->status(), TunnelStatus::Connected);
        std::promise<void> down;
        host->stop(TunnelStopReason::UserInitiated, [&] { down.set_value(); });
        down.get_future().get();
    }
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
