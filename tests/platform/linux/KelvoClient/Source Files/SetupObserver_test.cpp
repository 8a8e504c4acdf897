// labels: tsan
// SetupObserver: each status number to its bridge call, synchronous on the poster's thread or
// later on its own serial queue with a private copy.
#include "platform/linux/KelvoClient/Source Files/SetupObserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Records each call as text together with its thread, under a lock, because asynchronous posts
// reach it from the observer's queue thread.
class Handler : public ITrayMessageHandler {
public:
    void onUpdateStatus() override { add("status"); }
    void onUpdateState(int s) override { add("state:" + std::to_string(s)); }
    void decipherTrayCommand(const std::string& c) override {
        add("command:" + c);
        // A throwing command checks that later queued posts still run.
        if (c == "throw")
            throw std::runtime_error("boom");
    }
    void displayMessage(const std::string& m, const std::string& t, bool a) override {
        add("display:" + t + "/" + m + (a ? "/alert" : ""));
    }
    void handleTravoStateConnected() override { add("connected"); }
    void handleTravoStateDisconnected() override { add("disconnected"); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // A moved-from vector has no guaranteed state, so it is cleared before reuse.
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }

private:
    void add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
        ids.push_back(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> ids;
};

TEST(SetupObserver, RoutesEachStatusNumber) {
    auto logs = LogCapture::install(LL_DEBUG);
    Handler handler;
    SetupObserver observer(handler);
    NotificationCenter center;
    // Posts below pass false, so the observer runs on this thread before take() reads the calls.
    center.addObserver(&observer, TTRAY_MESSAGE);

    struct Case {
        Notification n;
        std::vector<std::string> calls;
    };
    // The state value travels in the notification and must come out as onUpdateState(4).
    Notification state("", ID_REPORT_CURRENT_STATE);
    state.setState(4);
    // A gateway report, a driver error and unknown status numbers reach no handler; they only
    // produce the log lines checked after the loop.
    const Case cases[] = {
        {Notification("", ID_UPDATE_STATUS), {"status"}},
        {Notification("gw-1", ID_REPORT_GWID), {}},
        {Notification("get_config", ID_TRAY_COMMAND), {"command:get_config"}},
        {Notification("T", "B", ID_DISPLAY_MESSAGE, false), {"display:T/B"}},
        {state, {"state:4"}},
        {Notification("", ID_TRAY_COMMAND_CONNECTED), {"connected"}},
        {Notification("", ID_TRAY_COMMAND_DISCONNECTED), {"disconnected"}},
        {Notification("", ID_TRAY_COMMAND_DRIVER_ERROR), {}},
        {Notification("", 32789), {}},
        {Notification("", 32790), {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.n.getStatusNumber());
        center.postNotification(TTRAY_MESSAGE, c.n, false);
        EXPECT_EQ(handler.take(), c.calls);
    }
    auto texts = logs->texts("SetupObserver");
    auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("gwAsObjcString: gw-1"));
    EXPECT_TRUE(has("SetupObserver unhandled ID_TRAY_COMMAND_DRIVER_ERROR"));
    EXPECT_TRUE(has("SetupObserver unhandled status: 32789"));
    EXPECT_TRUE(has("SetupObserver unhandled status: 32790"));
}

TEST(SetupObserver, AsyncPostsRunInOrderOnTheQueueWithACopy) {
    Handler handler;
    NotificationCenter center;
    {
        SetupObserver observer(handler);
        center.addObserver(&observer, TTRAY_MESSAGE);
        Notification n("first", ID_TRAY_COMMAND);
        center.postNotification(TTRAY_MESSAGE, n, true);
        // The handler still sees "first", which shows the observer queued its own copy rather than
        // a reference to n.
        n.setMessage("changed after the post");
        Notification bad("throw", ID_TRAY_COMMAND);
        // The exception from this post must not stop the display message queued after it.
        center.postNotification(TTRAY_MESSAGE, bad, true);
        Notification alert("T", "B", ID_DISPLAY_MESSAGE, true);
        center.postNotification(TTRAY_MESSAGE, alert, true);
        center.removeObserver(&observer, TTRAY_MESSAGE);
    } // the observer's end runs what was queued
    EXPECT_EQ(handler.take(), (std::vector<std::string>{"command:first", "command:throw", "display:T/B/alert"}));
    auto ids = handler.threads();
    ASSERT_EQ(ids.size(), 3u);
    // Queued posts run on a thread other than the poster's. The first and third share one thread,
    // which is the serial queue.
    EXPECT_NE(ids[0], std::this_thread::get_id());
    EXPECT_EQ(ids[0], ids[2]);
}

} // namespace
