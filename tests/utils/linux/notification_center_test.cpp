// labels: tsan
// The in-process notification center: registration, delivery order, the process-wide center.
#include "utils/linux/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Tests NotificationCenter: observers register per notification name, a post delivers once per
// matching registration, and each removal takes away one registration. Counter records every
// delivery as name, message and an async marker, so the number of deliveries and duplicates can be
// compared exactly. Other tests cover the Notification value type and the process-wide center from
// defaultNotificationCenter, including its creation across threads and its reset. The last test
// checks that posts from several threads never run one observer concurrently.
class Counter : public NotificationObserver {
public:
    void notificationReceived(NotificationCenter*, Notification& n, std::string& name, bool async) override {
        seen.push_back(name + ":" + n.getMessage() + (async ? ":async" : ""));
        ++calls;
    }
    std::vector<std::string> seen;
    std::atomic<int> calls{0};
};

TEST(NotificationCenter, RegistrationAndDelivery) {
    NotificationCenter center;
    Counter a, b;
    Notification n("hello", 32791);

    // A post to a name nobody has registered reaches no observer.
    center.postNotification("nobody", n, false);
    EXPECT_EQ(a.calls, 0);

    center.addObserver(&a, "TTRAY_MESSAGE");
    center.addObserver(&b, "TTRAY_MESSAGE");
    // A repeated registration counts separately: there are four registrations, and a is called
    // twice per post.
    center.addObserver(&a, "TTRAY_MESSAGE");
    center.addObserver(&b, "other");
    EXPECT_EQ(center.numberOfObservers(), 4u);
    EXPECT_TRUE(center.isRegistered(&a, "TTRAY_MESSAGE"));
    EXPECT_FALSE(center.isRegistered(&a, "other"));

    // The async flag given to the post reaches the observer, as the suffix shows.
    center.postNotification("TTRAY_MESSAGE", n, true);
    EXPECT_EQ(a.seen, (std::vector<std::string>{"TTRAY_MESSAGE:hello:async", "TTRAY_MESSAGE:hello:async"}));
    EXPECT_EQ(b.seen, std::vector<std::string>{"TTRAY_MESSAGE:hello:async"});

    // Each removal drops one registration, so a is still registered after the first. A third
    // removal, with none left, changes nothing and leaves b's two registrations.
    center.removeObserver(&a, "TTRAY_MESSAGE");
    EXPECT_TRUE(center.isRegistered(&a, "TTRAY_MESSAGE"));
    center.removeObserver(&a, "TTRAY_MESSAGE");
    EXPECT_FALSE(center.isRegistered(&a, "TTRAY_MESSAGE"));
    center.removeObserver(&a, "TTRAY_MESSAGE");
    EXPECT_EQ(center.numberOfObservers(), 2u);
}

TEST(NotificationCenter, NotificationValue) {
    // A default notification has zero numbers and no alert.
    Notification empty;
    EXPECT_EQ(empty.getStatusNumber(), 0);
    EXPECT_EQ(empty.getState(), 0);
    EXPECT_FALSE(empty.getAlert());
    Notification full("title", "body", 32792, true);
    EXPECT_EQ(full.getTitle(), "title");
    EXPECT_EQ(full.getMessage(), "body");
    EXPECT_TRUE(full.getAlert());
    EXPECT_EQ(full.getState(), 0);
    // State and status number can both be set after construction.
    full.setState(6);
    full.setStatusNumber(32793);
    EXPECT_EQ(full.getState(), 6);
    EXPECT_EQ(full.getStatusNumber(), 32793);
}

TEST(NotificationCenter, DefaultCenterIsMadeOnceAndRemovedEmpty) {
    Counter a;
    NotificationCenter* first = nullptr;
    std::vector<std::thread> threads;
    std::atomic<NotificationCenter*> seen[4];
    // Four threads race on first use, and every one must get the same center.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = defaultNotificationCenter(); });
    for (auto& t : threads)
        t.join();
    first = seen[0];
    for (auto& s : seen)
        EXPECT_EQ(s.load(), first);
    first->addObserver(&a, "TTRAY_MESSAGE");
    // After removal, asking again yields a center with no observers, so a's registration does not
    // carry over.
    removeNotificationCenter();
    NotificationCenter* fresh = defaultNotificationCenter();
    EXPECT_EQ(fresh->numberOfObservers(), 0u);
    removeNotificationCenter();
}

TEST(NotificationCenter, PostsFromSeveralThreadsRunOneAtATime) {
    NotificationCenter center;
    struct Exclusive : NotificationObserver {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        int total = 0; // guarded by the center's lock
        void notificationReceived(NotificationCenter*, Notification&, std::string&, bool) override {
            // fetch_add returns the previous count, so a nonzero value means another delivery was
            // still inside.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            ++total;
            inside.fetch_sub(1);
        }
    } observer;
    center.addObserver(&observer, "n");
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i)
        posters.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                Notification n("x", 1);
                center.postNotification("n", n, false);
            }
        });
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(observer.overlaps, 0);
    // 4 threads × 500 posts gives 2000 deliveries, with none lost.
    EXPECT_EQ(observer.total, 2000);
}

} // namespace
