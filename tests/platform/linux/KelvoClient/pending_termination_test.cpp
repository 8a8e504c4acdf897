// labels: app
// The quit held open for the sign-out: the sign-out request then the deletion of the stored state
// run in that order, the deactivation's answer alone does not end the program, a failed or slow
// sign-out is bounded by the time-out (the stored state deleted all the same), and the program
// ends once.
#include "pending_termination.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <string>
#include <vector>

#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

using namespace std::chrono_literals;

// Sign-out steps that answer after the given delays (negative: never).
struct FakeSession : IAuthSession {
    int logoutDelayMs = 0;
    int completeDelayMs = 0;
    std::vector<std::string>* trace = nullptr;

    void answer(int delayMs, std::function<void()> completion) {
        if (delayMs < 0) return;
        QTimer::singleShot(delayMs, qtTestApp().instance(), std::move(completion));
    }
    bool isSignedIn() override { return true; }
    bool isSignedInUntilRevoked() override { return true; }
    void forceRefreshAuthAndConfigOnly(std::function<void(bool)> completion) override { completion(true); }
    void startAuthPollService() override {}
    void stopPollTimer() override {}
    void logout(std::function<void()> completion) override {
        trace->push_back("logout");
        answer(logoutDelayMs, [this, completion] {
            trace->push_back("logout done");
            completion();
        });
    }
    void completeLogout(std::function<void(std::vector<std::string>)> completion) override {
        trace->push_back("completeLogout");
        answer(completeDelayMs, [this, completion] {
            trace->push_back("stored state deleted");
            completion({});
        });
    }
    void asyncGetConfigAndUpdate(std::function<void(bool)> completion) override { completion(true); }
};

struct Rig {
    std::vector<std::string> trace;
    int quits = 0;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::unique_ptr<PendingTermination> termination;

    explicit Rig(std::chrono::milliseconds limit = 5000ms) {
        session->trace = &trace;
        termination = std::make_unique<PendingTermination>([this] {
            ++quits;
            trace.push_back("quit");
        }, limit);
    }
};

TEST(PendingTermination, DeactivationAnsweringFirstWaitsForTheSlowSignOut) {
    Rig rig;
    rig.session->logoutDelayMs = 150;
    rig.session->completeDelayMs = 150;
    rig.termination->start(rig.session);
    // The agent's deactivation answers at once.
    rig.termination->replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(rig.termination->deactivated());
    qtRunFor(100);
    EXPECT_EQ(rig.quits, 0) << "quit before the sign-out ended";

    ASSERT_TRUE(qtWaitFor([&] { return rig.quits > 0; }, 5000));
    EXPECT_EQ(rig.trace, (std::vector<std::string>{"logout", "logout done", "completeLogout", "stored state deleted", "quit"}));
    // A late second answer changes nothing.
    rig.termination->replyToApplicationShouldTerminate(true);
    qtRunFor(50);
    EXPECT_EQ(rig.quits, 1);
}

TEST(PendingTermination, SignOutThatNeverEndsIsBoundedByTheTimeOut) {
    // An unanswered request is given up at the limit, the stored state is still deleted; a
    // deletion that never ends is given up at the next limit.
    struct Case {
        int logoutDelay;
        int completeDelay;
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        {-1, 0, {"logout", "completeLogout", "stored state deleted", "quit"}},
        {0, -1, {"logout", "logout done", "completeLogout", "quit"}},
        {-1, -1, {"logout", "completeLogout", "quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace.size());
        Rig rig(300ms);
        rig.session->logoutDelayMs = c.logoutDelay;
        rig.session->completeDelayMs = c.completeDelay;
        rig.termination->start(rig.session);
        rig.termination->replyToApplicationShouldTerminate(true);
        qtRunFor(150);
        EXPECT_EQ(rig.quits, 0);
        ASSERT_TRUE(qtWaitFor([&] { return rig.quits > 0; }, 5000));
        EXPECT_TRUE(rig.termination->finished());
        EXPECT_EQ(rig.trace, c.trace);
        // A late answer of the request starts no second deletion.
        qtRunFor(50);
        EXPECT_EQ(rig.quits, 1);
    }
}

TEST(PendingTermination, TheProgramEndsOnlyOnceTheAgentHasAnsweredTheTunnelStop) {
    // The stop goes first; its answer is awaited after the sign-out, within the limit.
    struct Case {
        int stopDelay;  // negative: never answered
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        {0, {"stop", "logout", "stopped", "logout done", "completeLogout", "stored state deleted", "quit"}},
        {500, {"stop", "logout", "logout done", "completeLogout", "stored state deleted", "stopped", "quit"}},
        {-1, {"stop", "logout", "logout done", "completeLogout", "stored state deleted", "quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopDelay);
        Rig rig(1000ms);
        rig.session->logoutDelayMs = 20;
        rig.termination->start(rig.session, [&](std::function<void()> stopped) {
            rig.trace.push_back("stop");
            rig.session->answer(c.stopDelay, [&rig, stopped] {
                rig.trace.push_back("stopped");
                stopped();
            });
        });
        ASSERT_TRUE(qtWaitFor([&] { return rig.quits > 0; }, 5000));
        EXPECT_EQ(rig.trace, c.trace);
        qtRunFor(50);
        EXPECT_EQ(rig.quits, 1);
    }
}

TEST(PendingTermination, WithoutSignInManagerEndsAtOnceAndOnlyOnce) {
    Rig rig;
    rig.termination->start(nullptr);
    EXPECT_EQ(rig.quits, 1);
    rig.termination->start(rig.session);
    rig.termination->replyToApplicationShouldTerminate(true);
    qtRunFor(50);
    EXPECT_EQ(rig.quits, 1);
    EXPECT_TRUE(rig.trace == std::vector<std::string>{"quit"});
}

TEST(PendingTermination, RefusedDeactivationDoesNotEndTheProgram) {
    Rig rig;
    rig.session->logoutDelayMs = -1;
    rig.termination->replyToApplicationShouldTerminate(false);
    rig.termination->start(rig.session);
    qtRunFor(100);
    EXPECT_FALSE(rig.termination->deactivated());
    EXPECT_EQ(rig.quits, 0);
}

}  // namespace
