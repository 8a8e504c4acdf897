// labels: tsan
// Power-state registry: broadcast order, skipped and removed objects, listeners that change the registry.
#include "utils/power_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each call is appended as "<name>.suspend" or "<name>.resume" to a vector the test owns. When a
// counter is given, the destructor bumps it. The tests hand the registry listeners made with new
// and never delete them, so the counter shows when the registry has deleted one.
class RecordingListener : public IPowerMessageListener {
public:
    RecordingListener(std::string name, std::vector<std::string>* calls, int* deletions = nullptr)
        : name_(std::move(name)), calls_(calls), deletions_(deletions) {}
    ~RecordingListener() override {
        if (deletions_ != nullptr) {
            ++*deletions_;
        }
    }
    void onSuspend() override {
        calls_->push_back(name_ + ".suspend");
        // The call is recorded before the hook runs, so a hook that changes the registry can't
        // hide the call that triggered it. Only onSuspend runs the hook.
        if (hook) {
            hook();
        }
    }
    void onResume() override { calls_->push_back(name_ + ".resume"); }

    std::function<void()> hook;

private:
    std::string name_;
    std::vector<std::string>* calls_;
    int* deletions_;
};

}  // namespace

// The objects are built in the order first, silent, second, but registered in the order second,
// then first. Getting "a" before "b" shows that broadcasts follow the order in which the
// PowerState objects were built, not the order of registration. The silent object, with no
// listener, adds nothing.
TEST(PowerStateTest, BroadcastReachesListenersInConstructionOrderAndSkipsObjectsWithoutOne) {
    std::vector<std::string> calls;
    PowerState first;
    PowerState silent;
    PowerState second;
    second.registerPowerStateChanges(new RecordingListener("b", &calls));
    EXPECT_TRUE(first.registerPowerStateChanges(new RecordingListener("a", &calls)));

    EXPECT_TRUE(PowerState::onSuspend());
    EXPECT_TRUE(PowerState::onResume());
    EXPECT_EQ(calls, (std::vector<std::string>{"a.suspend", "b.suspend", "a.resume", "b.resume"}));
}

// The listener belongs to p. Leaving the block must delete it (deletions becomes 1), and a later
// broadcast must find no one to call.
TEST(PowerStateTest, DestroyedObjectIsNoLongerReachedAndReleasesItsListener) {
    std::vector<std::string> calls;
    int deletions = 0;
    {
        PowerState p;
        p.registerPowerStateChanges(new RecordingListener("gone", &calls, &deletions));
    }
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(PowerState::onSuspend());
    EXPECT_TRUE(calls.empty());
}

TEST(PowerStateTest, ReplacingOrClearingTheListenerReleasesTheOldOne) {
    std::vector<std::string> calls;
    int deletions = 0;
    PowerState p;
    p.registerPowerStateChanges(new RecordingListener("old", &calls, &deletions));
    // Registering a second listener deletes the first at once, so only "new.suspend" is recorded.
    p.registerPowerStateChanges(new RecordingListener("new", &calls, &deletions));
    EXPECT_EQ(deletions, 1);
    PowerState::onSuspend();
    EXPECT_EQ(calls, (std::vector<std::string>{"new.suspend"}));
    // Passing nullptr clears the slot and deletes the current listener, so the next broadcast adds
    // nothing and calls stays at one entry.
    p.registerPowerStateChanges(nullptr);
    EXPECT_EQ(deletions, 2);
    PowerState::onSuspend();
    EXPECT_EQ(calls.size(), 1u);
}

// During self's onSuspend, the hook destroys victim, creates added and replaces self's listener.
// victim.suspend is still recorded, so the broadcast runs over a copy taken before it started. On
// resume, only self2 is reached, because added has no listener and victim is gone.
TEST(PowerStateTest, ListenerMayChangeTheRegistryDuringABroadcast) {
    std::vector<std::string> calls;
    int deletions = 0;
    PowerState self;
    auto victim = std::make_unique<PowerState>();
    std::unique_ptr<PowerState> added;
    auto* listener = new RecordingListener("self", &calls);
    listener->hook = [&] {
        victim.reset();                        // removes a later object, with its listener
        added = std::make_unique<PowerState>();  // adds one
        self.registerPowerStateChanges(new RecordingListener("self2", &calls));  // drops itself
    };
    self.registerPowerStateChanges(listener);
    victim->registerPowerStateChanges(new RecordingListener("victim", &calls, &deletions));

    EXPECT_TRUE(PowerState::onSuspend());
    // The snapshot still held the victim's listener for this broadcast; it is gone afterwards.
    EXPECT_EQ(calls, (std::vector<std::string>{"self.suspend", "victim.suspend"}));
    // Only the victim's listener has a counter, so the replaced "self" listener does not count
    // toward this 1.
    EXPECT_EQ(deletions, 1);
    calls.clear();
    PowerState::onResume();
    EXPECT_EQ(calls, (std::vector<std::string>{"self2.resume"}));
}

// Four threads each build and destroy 200 objects while broadcasting. None registers a listener,
// so calls must stay empty. The test exists so ThreadSanitizer can check concurrent access to the
// registry.
TEST(PowerStateTest, ConcurrentRegistrationAndBroadcasts) {
    std::vector<std::string> calls;  // only written by the listeners below, which never run
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                PowerState p;
                PowerState::onSuspend();
                PowerState::onResume();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(calls.empty());
}

// A broadcast with nothing registered still reports success.
TEST(PowerStateTest, BroadcastWithNothingRegisteredCallsNothing) {
    EXPECT_TRUE(PowerState::onSuspend());
    EXPECT_TRUE(PowerState::onResume());
}
