/*
 * Implements TrayRunLoop on one Dispatch serial queue. post queues work asynchronously, and
 * scheduleRepeating builds a QueueTimer that re-arms a one-shot delayed task after each tick.
 * Timers keep only weak pointers to the queue and to themselves, so neither a dropped queue nor a
 * released timer keeps ticks alive.
 */
#include "platform/linux/KelvoClient/Source Files/tray_run_loop.h"

#include <atomic>
#include <mutex>

namespace {

class QueueTimer : public ITrayTimer, public std::enable_shared_from_this<QueueTimer> {
public:
    QueueTimer(std::weak_ptr<Dispatch::SerialQueue> q, std::chrono::milliseconds i, std::function<void()> w)
        : queue(std::move(q)), interval(i), work(std::move(w)) {}

    bool isValid() override { return valid.load(); }

    // The flag is cleared before the lock is taken, so a tick already running stops instead of
    // re-arming.
    void invalidate() override {
        valid = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (pending != 0)
            Dispatch::cancel(pending);
        pending = 0;
    }

    // Does nothing once the queue is gone or the timer is invalidated. The task holds a weak
    // pointer, so a released timer is not kept alive and its tick becomes a no-op.
    void arm() {
        auto q = queue.lock();
        if (!q || !valid)
            return;
        std::weak_ptr<QueueTimer> self = shared_from_this();
        std::lock_guard<std::mutex> lock(mutex);
        pending = q->after(static_cast<unsigned>(interval.count()), [self] {
            if (auto t = self.lock())
                t->fire();
        });
    }

private:
    // Re-arming only after work returns measures each interval from the end of the previous run,
    // not at a fixed rate.
    void fire() {
        if (!valid)
            return;
        work();
        arm();
    }

    std::weak_ptr<Dispatch::SerialQueue> queue;
    std::chrono::milliseconds interval;
    std::function<void()> work;
    std::atomic<bool> valid{true};
    std::mutex mutex;
    Dispatch::TimerId pending = 0;
};

} // namespace

TrayRunLoop::TrayRunLoop(const std::string& label) : queue(std::make_shared<Dispatch::SerialQueue>(label)) {}

TrayRunLoop::~TrayRunLoop() { queue.reset(); }

void TrayRunLoop::post(std::function<void()> work) { queue->async(std::move(work)); }

std::shared_ptr<ITrayTimer> TrayRunLoop::scheduleRepeating(std::chrono::milliseconds interval,
                                                           std::function<void()> work) {
    auto timer = std::make_shared<QueueTimer>(queue, interval, std::move(work));
    timer->arm();
    return timer;
}
