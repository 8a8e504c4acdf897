// labels: app
// The profile's connection over a control socket of the test's own: requests, answers and status
// events in order, the agent going away, a start refused by an ending agent sent again to the next
// one, a start while no agent listens (the startup alert), and the status of a running agent's
// tunnel learned when the profile's connection is made.
#include "tunnel_provider_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "linux/systemd_extension_manager.h"
#include "pending_termination.h"
#include "platform/linux/system/control_server.h"
#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_dbus.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

// A stand-in agent: start answers after two status events (refused as ending when `ending`; kept
// unanswered while `holdStarts`), messages get an empty reply. A test closes it only once what it
// waits for is in answered(): an answer written before the close reaches the session.
class TestAgent {
public:
    explicit TestAgent(const std::string& path)
        : server_(
              [this](const Json::Value& request, const std::string& op, int64_t id,
                     const std::shared_ptr<ControlServer::Connection>& connection, ControlServer::Reply reply) {
                  Json::Value answer = ControlProtocol::makeAnswer(id);
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      ops_.push_back(op);
                  }
                  if (op == "vpn.subscribe") {
                      connection->subscribe();
                      answer["status"] = status;
                  } else if (op == "vpn.start" && holdStarts) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      held_.emplace_back(id, reply);
                      return;
                  } else if (op == "vpn.start" && ending) {
                      Json::Value info(Json::objectValue);
                      info["reason"] = "the agent is ending";
                      answer = ControlProtocol::makeError(id, ControlProtocol::kErrorDomain, ControlProtocol::kEnding, info);
                  } else if (op == "vpn.start") {
                      options = request["options"];
                      server_.broadcastEvent(ControlProtocol::makeStatusEvent("connecting"));
                      server_.broadcastEvent(ControlProtocol::makeStatusEvent("connected"));
                  } else if (op == "vpn.message") {
                      messages.push_back(request["data"].asString());
                      answer["data"] = Json::Value();
                  } else if (op == "vpn.stop") {
                      server_.broadcastEvent(ControlProtocol::makeStatusEvent("disconnecting"));
                  }
                  reply(answer);
                  std::lock_guard<std::mutex> lock(mutex_);
                  answered_.push_back(op);
              },
              [](const ucred&, std::string&) { return true; }) {
        std::string error;
        ok = server_.listen(path, error);
    }
    void stop() { server_.stop(); }
    size_t heldStarts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    // Answers the starts kept so far: refused as ending, or started.
    void answerHeldStarts(bool asEnding) {
        std::vector<std::pair<int64_t, ControlServer::Reply>> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (const auto& [id, reply] : held) {
            Json::Value info(Json::objectValue);
            info["reason"] = "the agent is ending";
            if (!asEnding) {
                server_.broadcastEvent(ControlProtocol::makeStatusEvent("connecting"));
                server_.broadcastEvent(ControlProtocol::makeStatusEvent("connected"));
            }
            reply(asEnding ? ControlProtocol::makeError(id, ControlProtocol::kErrorDomain, ControlProtocol::kEnding, info)
                           : ControlProtocol::makeAnswer(id));
            std::lock_guard<std::mutex> lock(mutex_);
            answered_.push_back("vpn.start");
        }
    }

    bool ok = false;
    bool ending = false;
    std::atomic<bool> holdStarts{false};
    std::string status = "disconnected";  // the tunnel's, as a subscription learns it
    // The operations asked so far, and those whose answer has been written (the server's thread
    // adds to them).
    std::vector<std::string> ops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ops_;
    }
    std::vector<std::string> answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }
    Json::Value options;
    std::vector<std::string> messages;

private:
    std::mutex mutex_;
    std::vector<std::string> ops_;
    std::vector<std::string> answered_;
    std::vector<std::pair<int64_t, ControlServer::Reply>> held_;
    ControlServer server_;
};

// A session and an agent that refuses starts as ending, on a socket of the test's own.
struct EndingAgentAndSession {
    EndingAgentAndSession() { ending->ending = true; }
    TempDir dir;
    std::string path = dir / "agent.sock";
    std::unique_ptr<TestAgent> ending = std::make_unique<TestAgent>(path);
    ControlSocketSession session{path};
};

// The VPN service over a profile file in `dir`, its connection a session on `socket`, with the
// profile installed.
std::unique_ptr<VPNConfigurationService> serviceOn(const TempDir& dir, const std::string& socket,
                                                   const std::shared_ptr<FakeStatusItem>& statusItem) {
    VPNConfigurationService::Environment env;
    env.store = std::make_shared<VPNProfileStore>(dir / "vpn-profiles.json");
    env.makeSession = [socket](const TunnelProfile&) { return std::make_shared<ControlSocketSession>(socket); };
    env.extensionManager = std::make_shared<NoActivation>();
    env.activateOnCreation = false;
    auto service = std::make_unique<VPNConfigurationService>(env);
    service->setStatusItem(statusItem);
    service->installProfile([](auto) {});
    return service;
}

}  // namespace

TEST(ControlSocketSession, StartEventsMessagesAndTheAgentGoingAway) {
    TempDir dir;
    const std::string path = dir / "agent.sock";
    TestAgent agent(path);
    ASSERT_TRUE(agent.ok);
    ControlSocketSession session(path);
    std::vector<NEVPNStatus> statuses;
    session.setStatusHandler([&](NEVPNStatus s) { statuses.push_back(s); });

    std::optional<std::optional<PlatformError>> started;
    session.startVPNTunnel({{"kelvoConfig", "{}"}, {"LogLevel", R"({"logLevel":"info"})"}},
                           [&](auto error) { started = error; });
    ASSERT_TRUE(qtWaitFor([&] { return started.has_value() && session.status() == NEVPNStatus::Connected; }));
    EXPECT_FALSE(*started);
    EXPECT_EQ(agent.options["kelvoConfig"].asString(), "{}");
    EXPECT_EQ(agent.options["LogLevel"].asString(), R"({"logLevel":"info"})");
    EXPECT_EQ(statuses, (std::vector<NEVPNStatus>{NEVPNStatus::Connecting, NEVPNStatus::Connected}));

    int replies = 0;
    session.sendProviderMessage("Wakeup", [&](auto reply, auto error) {
        EXPECT_FALSE(reply);
        EXPECT_FALSE(error);
        ++replies;
    });
    ASSERT_TRUE(qtWaitFor([&] { return replies == 1; }));
    EXPECT_EQ(agent.messages, std::vector<std::string>{"Wakeup"});

    // A request still open when the agent goes fails once; the status is disconnected.
    agent.stop();
    ASSERT_TRUE(qtWaitFor([&] { return session.status() == NEVPNStatus::Disconnected; }));
    std::optional<PlatformError> failed;
    session.sendProviderMessage("Hello Provider", [&](auto, auto error) { failed = error; ++replies; });
    ASSERT_TRUE(qtWaitFor([&] { return replies == 2; }));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, ControlSocketSession::kSocketUnavailable);
}

// A stop issued while the start is still on its way goes after it on the same connection and
// answers after the start's answer; a stop with no connection, nothing under way and the tunnel
// disconnected answers at once and starts no agent.
TEST(ControlSocketSession, AStopFollowsAStartStillOnItsWayAndAnswersAfterIt) {
    TempDir dir;
    const std::string path = dir / "agent.sock";
    TestAgent agent(path);
    ASSERT_TRUE(agent.ok);
    ControlSocketSession session(path);
    std::vector<std::string> answers;
    session.stopVPNTunnel([&] { answers.push_back("idle stop"); });
    EXPECT_EQ(answers, std::vector<std::string>{"idle stop"});
    qtRunFor(100);
    EXPECT_TRUE(agent.ops().empty());

    session.startVPNTunnel({{"kelvoConfig", "{}"}}, [&](auto) { answers.push_back("start"); });
    session.stopVPNTunnel([&] { answers.push_back("stop"); });
    ASSERT_TRUE(qtWaitFor([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"idle stop", "start", "stop"}));
    EXPECT_EQ(agent.ops(), (std::vector<std::string>{"vpn.subscribe", "vpn.start", "vpn.stop"}));

    // A stop whose agent goes away unanswered is answered too.
    agent.stop();
    ASSERT_TRUE(qtWaitFor([&] { return session.status() == NEVPNStatus::Disconnected; }));
    session.startVPNTunnel({}, [&](auto) { answers.push_back("start refused"); });
    session.stopVPNTunnel([&] { answers.push_back("stop failed"); });
    ASSERT_TRUE(qtWaitFor([&] { return answers.size() == 5; }));
    EXPECT_EQ(answers.back(), "stop failed");
}

// A start the agent refuses as ending is not reported: once that agent has closed the connection
// (its process ends) it goes out again, to the agent the socket starts next, and is answered from
// there. A stop meanwhile drops it: it is answered as failed and reaches no agent.
TEST(ControlSocketSession, AStartRefusedAsEndingGoesToTheNextAgentUnlessAStopComesMeanwhile) {
    for (bool stopMeanwhile : {false, true}) {
        SCOPED_TRACE(stopMeanwhile ? "a stop meanwhile" : "no stop");
        EndingAgentAndSession fixture;
        auto& [dir, path, ending, session] = fixture;
        ASSERT_TRUE(ending->ok);
        std::optional<std::optional<PlatformError>> started;
        session.startVPNTunnel({{"kelvoConfig", "{}"}}, [&](auto error) { started = error; });
        ASSERT_TRUE(qtWaitFor([&] { return ending->answered().size() == 2; }));
        qtRunFor(200);
        EXPECT_FALSE(started.has_value());
        bool stopped = false;
        if (stopMeanwhile) {
            session.stopVPNTunnel([&] { stopped = true; });
            ASSERT_TRUE(qtWaitFor([&] { return stopped; }));
            ASSERT_TRUE(started.has_value());
            ASSERT_TRUE(*started);
            EXPECT_EQ((*started)->code, ControlSocketSession::kStartDropped);
            EXPECT_EQ(ending->ops().back(), "vpn.stop");
        }
        // The ending agent's process ends; the socket's next connection goes to a new agent.
        ending->stop();
        TestAgent next(path);
        ASSERT_TRUE(next.ok);
        if (stopMeanwhile) {
            qtRunFor(500);
            EXPECT_TRUE(next.ops().empty());
            EXPECT_EQ(session.status(), NEVPNStatus::Disconnected);
            continue;
        }
        ASSERT_TRUE(qtWaitFor([&] { return started.has_value() && session.status() == NEVPNStatus::Connected; }));
        EXPECT_FALSE(*started);
        EXPECT_EQ(next.ops(), (std::vector<std::string>{"vpn.subscribe", "vpn.start"}));
        EXPECT_EQ(next.options["kelvoConfig"].asString(), "{}");
    }
}

// Connect, Disconnect and Connect again before the ending agent answers: the first start, which
// the stop overtook, is dropped; the second goes to the next agent.
TEST(ControlSocketSession, OnlyTheStartAfterTheLastStopGoesToTheNextAgent) {
    EndingAgentAndSession fixture;
    auto& [dir, path, ending, session] = fixture;
    ASSERT_TRUE(ending->ok);
    std::optional<std::optional<PlatformError>> first;
    std::optional<std::optional<PlatformError>> second;
    session.startVPNTunnel({{"kelvoConfig", "1"}}, [&](auto error) { first = error; });
    session.stopVPNTunnel({});
    session.startVPNTunnel({{"kelvoConfig", "2"}}, [&](auto error) { second = error; });
    ASSERT_TRUE(qtWaitFor([&] { return ending->answered().size() == 4 && first.has_value(); }));
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->code, ControlSocketSession::kStartDropped);
    EXPECT_FALSE(second.has_value());
    ending->stop();
    TestAgent next(path);
    ASSERT_TRUE(next.ok);
    ASSERT_TRUE(qtWaitFor([&] { return second.has_value() && session.status() == NEVPNStatus::Connected; }));
    EXPECT_FALSE(*second);
    EXPECT_EQ(next.ops(), (std::vector<std::string>{"vpn.subscribe", "vpn.start"}));
    EXPECT_EQ(next.options["kelvoConfig"].asString(), "2");
}

// Every start has its wait to be answered, from its first send, also once it has gone to the next
// agent (the resend does not start it again): then it fails with the startup alert's error, and a
// stop follows one still unanswered, so that its late answer leaves no tunnel. From then on the
// status is the agent's.
TEST(ControlSocketSession, AStartNotAnsweredWithinItsWaitFailsAndAStopFollowsIt) {
    enum class Row { NeverAnswered, EndingAgentStays, NextNeverAnswers, EndsLateNextNeverAnswers };
    for (Row row : {Row::NeverAnswered, Row::EndingAgentStays, Row::NextNeverAnswers, Row::EndsLateNextNeverAnswers}) {
        SCOPED_TRACE(row == Row::NeverAnswered      ? "the agent never answers"
                     : row == Row::EndingAgentStays ? "the ending agent does not end"
                     : row == Row::NextNeverAnswers ? "the next agent does not answer"
                                                    : "the ending agent ends half-way, the next does not answer");
        EndingAgentAndSession fixture;
        auto& [dir, path, ending, session] = fixture;
        ASSERT_TRUE(ending->ok);
        TestAgent* silent = ending.get();  // the agent that keeps the start unanswered
        if (row == Row::NeverAnswered) {
            ending->ending = false;
            ending->holdStarts = true;
        }
        constexpr int kWaitMs = 3000;
        session.setStartWait(kWaitMs);
        int calls = 0;
        std::optional<PlatformError> error;
        std::vector<NEVPNStatus> shown;  // from the start's end on
        session.setStatusHandler([&](NEVPNStatus s) {
            if (calls > 0) shown.push_back(s);
        });
        QElapsedTimer sent;
        sent.start();
        qint64 failedAt = 0;
        session.startVPNTunnel({}, [&](auto e) {
            ++calls;
            error = e;
            shown.push_back(session.status());
            failedAt = sent.elapsed();
        });
        std::unique_ptr<TestAgent> next;
        qint64 closedAt = 0;  // the start goes to the next agent no earlier
        if (row == Row::NextNeverAnswers || row == Row::EndsLateNextNeverAnswers) {
            ASSERT_TRUE(qtWaitFor([&] { return ending->answered().size() == 2; }));
            if (row == Row::EndsLateNextNeverAnswers) qtRunFor(int(std::max<qint64>(0, kWaitMs / 2 - sent.elapsed())));
            closedAt = sent.elapsed();
            ending->stop();
            next = std::make_unique<TestAgent>(path);
            ASSERT_TRUE(next->ok);
            next->holdStarts = true;
            silent = next.get();
        }
        if (row != Row::EndingAgentStays) {
            ASSERT_TRUE(qtWaitFor([&] { return silent->heldStarts() == 1; }));
            EXPECT_EQ(session.status(), NEVPNStatus::Connecting);
        }
        ASSERT_TRUE(qtWaitFor([&] { return calls == 1; }, 15000));
        EXPECT_GE(failedAt, kWaitMs);
        if (row == Row::EndsLateNextNeverAnswers)
            EXPECT_LT(failedAt, closedAt + kWaitMs) << "the wait runs from the first send, not from the resend";
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, row == Row::EndingAgentStays ? int(ControlProtocol::kEnding)
                                                            : ControlSocketSession::kStartUnanswered);
        if (row == Row::EndingAgentStays) {
            EXPECT_EQ(shown, std::vector<NEVPNStatus>{NEVPNStatus::Disconnected});
            continue;
        }
        ASSERT_TRUE(qtWaitFor([&] { return silent->ops().size() == 3; }));
        EXPECT_EQ(silent->ops(), (std::vector<std::string>{"vpn.subscribe", "vpn.start", "vpn.stop"}));
        qtRunFor(200);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), NEVPNStatus::Disconnected);
        for (NEVPNStatus s : shown) EXPECT_TRUE(s == NEVPNStatus::Disconnected || s == NEVPNStatus::Disconnecting);
        // The late answer is not reported.
        silent->answerHeldStarts(false);
        qtRunFor(200);
        EXPECT_EQ(calls, 1);
    }
}

// From the start request until its answer, also while it waits for the next agent, the tunnel is
// Connecting; every way the program stops the tunnel then drops the start, sent or held, with no
// alert and no error line: the status leaves Connecting and no start reaches the next agent.
TEST(ControlSocketSession, AStartOnItsWayIsConnectingAndEveryStopDropsItQuietly) {
    enum class Stop { Revoked, SignOut, ProgramEnd };
    for (bool held : {true, false})
    for (Stop how : {Stop::Revoked, Stop::SignOut, Stop::ProgramEnd}) {
        SCOPED_TRACE(std::string(held ? "held for the next agent, " : "sent and unanswered, ") +
                     (how == Stop::Revoked ? "revoked" : how == Stop::SignOut ? "sign-out" : "program's end"));
        TempDir dir;
        auto capture = LogCapture::install(LL_TRACE);
        auto logged = [&](const std::string& part) {
            for (const auto& t : capture->texts(LogWrapper::kModule))
                if (t.find(part) != std::string::npos) return true;
            return false;
        };
        const std::string path = dir / "agent.sock";
        auto ending = std::make_unique<TestAgent>(path);
        ASSERT_TRUE(ending->ok);
        ending->holdStarts = true;
        auto statusItem = std::make_shared<FakeStatusItem>();
        std::unique_ptr<VPNConfigurationService> service = serviceOn(dir, path, statusItem);
        service->startTunnel();
        ASSERT_TRUE(qtWaitFor([&] { return ending->heldStarts() == 1; }));
        EXPECT_EQ(service->connectionStatusString(), "Connecting");
        if (held) {
            ending->answerHeldStarts(true);
            ASSERT_TRUE(qtWaitFor([&] { return logged("the agent is ending; the start goes to the next agent"); }));
            EXPECT_EQ(service->connectionStatusString(), "Connecting");
        }

        bool stopped = false;
        PendingTermination termination([&] { stopped = true; });
        switch (how) {
        case Stop::Revoked:
            service->stopTunnelIfConnected();
            EXPECT_EQ(statusItem->disconnects, 1);
            stopped = true;
            break;
        case Stop::SignOut:
            service->stopTunnel([&] { stopped = true; });
            break;
        case Stop::ProgramEnd:
            termination.start(std::make_shared<FakeAuthSession>(),
                              [&](std::function<void()> done) { service->stopTunnel(std::move(done)); });
            break;
        }
        ASSERT_TRUE(qtWaitFor([&] {
            const std::vector<std::string> answered = ending->answered();
            return stopped && !answered.empty() && answered.back() == "vpn.stop";
        }));
        EXPECT_NE(service->connectionStatusString(), "Connecting");
        ending->stop();
        TestAgent next(path);
        ASSERT_TRUE(next.ok);
        qtRunFor(500);
        const std::vector<std::string> ops = next.ops();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "vpn.start"), 0);
        EXPECT_EQ(service->connectionStatusString(), "Disconnected");
        EXPECT_TRUE(statusItem->alerts.empty());
        EXPECT_FALSE(logged("failed to start tunnel"));
        EXPECT_TRUE(logged("VPNConfigurationService: startTunnel: the start was dropped: a stop came first"));
    }
}

TEST(ControlSocketSession, MissingControlSocketShowsTheStartupAlert) {
    TempDir dir;
    auto capture = LogCapture::install(LL_TRACE);
    auto statusItem = std::make_shared<FakeStatusItem>();
    std::unique_ptr<VPNConfigurationService> service = serviceOn(dir, dir / "no-agent.sock", statusItem);
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return !statusItem->alerts.empty(); }));
    ASSERT_EQ(statusItem->alerts.size(), 1u);
    EXPECT_EQ(statusItem->alerts[0].first, "Kelvo Client Startup Failed");
    bool found = false;
    for (const auto& t : capture->texts(LogWrapper::kModule))
        found |= t.rfind("ERROR: VPNConfigurationService: failed to start tunnel: The agent's control socket is not "
                         "available (the agent is not installed",
                         0) == 0;
    EXPECT_TRUE(found);
}

// Run by the test below as an unprivileged user: a start on the socket named in the environment,
// and the error's description on standard output.
TEST(ControlSocketSession, StartAsAnotherUser) {
    const char* path = std::getenv("VELMORA_CONTROL_SOCKET_CHILD");
    if (!path) GTEST_SKIP() << "run by ControlSocketSession.AUserOutsideTheGroupIsToldWhy";
    ControlSocketSession session(path);
    std::optional<std::optional<PlatformError>> started;
    session.startVPNTunnel({}, [&](auto error) { started = error; });
    ASSERT_TRUE(qtWaitFor([&] { return started.has_value(); }, 10000));
    ASSERT_TRUE(*started);
    std::printf("DESCRIPTION: %s\n", (*started)->localizedDescription.c_str());
    std::fflush(stdout);
}

TEST(ControlSocketSession, AUserOutsideTheGroupIsToldWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the start as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string path = dir / "agent.sock";
    TestAgent agent(path);  // root's socket, mode 0660
    ASSERT_TRUE(agent.ok);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_CONTROL_SOCKET_CHILD", QString::fromStdString(path));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QCoreApplication::applicationFilePath(),
                            "--gtest_filter=ControlSocketSession.StartAsAnotherUser"});
    ASSERT_TRUE(child.waitForStarted(5000));
    ASSERT_TRUE(qtWaitFor([&] { return child.state() == QProcess::NotRunning; }, 30000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_TRUE(output.contains("DESCRIPTION: The agent's control socket is not available (the user is not in the group "
                                "velmora, whose members may use the agent's control socket"))
        << output.toStdString();
    EXPECT_TRUE(agent.ops().empty());
}

TEST(ControlSocketSession, SocketErrorsNameTheirCause) {
    const struct {
        QLocalSocket::LocalSocketError error;
        const char* start;
    } cases[] = {
        {QLocalSocket::SocketAccessError, "the user is not in the group velmora, whose members may use the agent's control socket: "},
        {QLocalSocket::ServerNotFoundError, "the agent is not installed or its socket unit is not running: "},
        {QLocalSocket::ConnectionRefusedError, "qt's text"},
    };
    for (const auto& c : cases) {
        const std::string text = ControlSocketSession::describeSocketError(c.error, "qt's text");
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    }
}

TEST(ControlSocketSession, ARunningAgentsTunnelStatusIsKnownWithoutARequestAndAStoppedOneIsNotStarted) {
    PrivateDBus bus;
    if (!bus.start()) GTEST_SKIP() << "needs dbus-daemon";
    FakeSystemd systemd;
    const QString published = systemd.publish(bus.connect("systemd"));
    ASSERT_TRUE(published.isEmpty()) << published.toStdString();
    systemd.socketLoaded = true;
    auto extensions = std::make_shared<SystemdExtensionManager>(bus.connect("app"));

    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "agent running" : "agent stopped");
        TempDir dir;
        const std::string path = dir / "agent.sock";
        TestAgent agent(path);
        ASSERT_TRUE(agent.ok);
        agent.status = "connected";
        systemd.unit.state = running ? "active" : "inactive";
        systemd.calls.clear();

        VPNConfigurationService::Environment env;
        env.store = std::make_shared<VPNProfileStore>(dir / "vpn-profiles.json");
        env.makeSession = [path](const TunnelProfile&) { return std::make_shared<ControlSocketSession>(path); };
        env.extensionManager = extensions;
        env.fatal = [](const std::string&) {};
        env.activateOnCreation = false;
        VPNConfigurationService service(env);
        service.installProfile([](auto) {});
        ASSERT_TRUE(service.hasManager());
        if (running) {
            ASSERT_TRUE(qtWaitFor([&] { return service.connectionStatus() == int(NEVPNStatus::Connected); }, 5000));
            EXPECT_EQ(agent.ops(), std::vector<std::string>{"vpn.subscribe"});
        } else {
            qtRunFor(300);
            EXPECT_EQ(service.connectionStatusString(), "Disconnected");
            EXPECT_TRUE(agent.ops().empty());
        }
        // systemd was asked about the agent's service, which GetUnit does not load.
        ASSERT_EQ(systemd.count("GetUnit"), 1);
        EXPECT_EQ(systemd.calls[0].argument, "com.velmora.skyvane.agent.extension.service");
        EXPECT_EQ(systemd.count("StartUnit"), 0);
    }
}
