/*
 * Implements the executors behind the Dispatch queues: an elastic worker pool for the global
 * queue, a main executor served by whichever thread calls runMain, one thread per serial queue,
 * and a single timer thread that hands due work on to its queue's executor. Each Queue holds a
 * shared_ptr<Executor>. async submits straight to it, while after() keeps only a weak_ptr, so
 * delayed work for a queue that is gone is dropped. Every executor runs work outside its lock
 * through runGuarded, which logs and swallows exceptions. WorkGroup counts its tasks on the global
 * queue in shared State, so close() can wait until the last one is released.
 */
#include "utils/linux/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("dispatch", nullptr);

namespace Dispatch {

namespace {

// Work must not throw; if it does, the worker survives and says so.
void runGuarded(const std::string& label, Work& work) {
    // T::Exception is caught first so its toString() text is logged. typeid on the caught
    // reference names the dynamic type, so the log shows the thrown class rather than
    // std::exception.
    try {
        work();
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, "work on queue " << label << " ended with an exception: " << e.toString());
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "work on queue " << label << " ended with an exception "
                                                 << T::demangle(typeid(e).name()) << ": " << e.what());
    } catch (...) {
        TLOG(logger, LL_ERROR, "work on queue " << label << " ended with an unknown exception");
    }
}

// ---------------------------------------------------------------- global pool

class ElasticPool : public Executor {
public:
    static constexpr size_t kMinWorkers = 2;
    static constexpr size_t kMaxWorkers = 512;
    static constexpr std::chrono::seconds kIdleRetire{10};
    // Work that has waited this long while no worker was free gets a new worker.
    static constexpr std::chrono::milliseconds kStallLimit{10};
    static constexpr size_t kMaxSpawnPerTick = 8;

    // hardware_concurrency() may report 0, so eager_ is at least kMinWorkers: 8 cores gives 8
    // eager workers, and 0 or 1 gives 2.
    ElasticPool() : eager_(std::max<size_t>(kMinWorkers, std::thread::hardware_concurrency())) {}

    // The branches are tried in order. idle_ > waking_ means some sleeper has not yet been claimed
    // by a notify: with idle 3 and waking 3, all three are claimed, so the task falls through to
    // spawning. Past eager_, growth is left to the monitor, which is started once and poked only
    // while it waits for work. The call always returns true.
    bool submit(Work work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(Pending{std::move(work), Clock::now()});
        if (idle_ > waking_) {
            ++waking_;
            cond_.notify_one();
        } else if (workers_ < eager_) {
            spawnLocked();
        } else if (!monitorStarted_) {
            monitorStarted_ = true;
            std::thread([this] { monitorLoop(); }).detach();
        } else if (monitorWaiting_) {
            monitorCond_.notify_one();
        }
        return true;
    }

    size_t workers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_;
    }
    size_t idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_;
    }

private:
    struct Pending {
        Work work;
        Clock::time_point queued;
    };

    // The pool lives for the whole process, so its threads may be detached.
    void spawnLocked() {
        ++workers_;
        std::thread([this] { workerLoop(); }).detach();
    }

    // A wakeup may be a timeout or a spurious wake rather than the notify counted in waking_, so
    // waking_ is only decremented while above zero. A worker retires only when the wait times out
    // with the queue still empty and more than kMinWorkers exist.
    void workerLoop() {
        static const std::string label = "global";
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (tasks_.empty()) {
                ++idle_;
                bool woke = cond_.wait_for(lock, kIdleRetire, [this] { return !tasks_.empty(); });
                --idle_;
                if (waking_ > 0) {
                    --waking_;
                }
                if (!woke && workers_ > kMinWorkers) {
                    --workers_;
                    return;
                }
            }
            Work work = std::move(tasks_.front().work);
            tasks_.pop_front();
            // The lock is released while the work runs so that other workers and submitters are
            // not held up.
            lock.unlock();
            runGuarded(label, work);
            // Captures are released before the lock is retaken, so a capture's destructor that
            // submits work does not try to take mutex_ while this thread holds it.
            work = nullptr;
            lock.lock();
        }
    }

    // Adds workers while queued work is stuck behind busy ones (work that blocks, such as a
    // start task waiting for the end of the run, must not hold up a watchdog or a transition).
    void monitorLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            monitorWaiting_ = true;
            monitorCond_.wait(lock, [this] { return !tasks_.empty(); });
            monitorWaiting_ = false;
            monitorCond_.wait_for(lock, kStallLimit);
            const Clock::time_point now = Clock::now();
            // Free workers are idle ones not already claimed by a notify.
            const size_t free = idle_ > waking_ ? idle_ - waking_ : 0;
            size_t stalled = 0;
            for (const Pending& p : tasks_) {
                if (now - p.queued < kStallLimit || stalled >= free + kMaxSpawnPerTick) {
                    break;
                }
                ++stalled;
            }
            for (size_t n = stalled > free ? stalled - free : 0; n > 0 && workers_ < kMaxWorkers; --n) {
                spawnLocked();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::condition_variable monitorCond_;
    std::deque<Pending> tasks_;
    const size_t eager_;  // workers made at once, before the monitor has to step in
    size_t workers_ = 0;
    size_t idle_ = 0;
    size_t waking_ = 0;   // idle workers already notified
    bool monitorStarted_ = false;
    bool monitorWaiting_ = false;
};

ElasticPool& pool() {
    // Leaked on purpose, because detached workers and the monitor keep using the pool until the
    // process exits.
    static ElasticPool* p = new ElasticPool();  // never destroyed: detached workers use it
    return *p;
}

// ---------------------------------------------------------------- main queue

class MainExecutor : public Executor {
public:
    // The main executor has no closed state, so work is accepted even while no thread is serving
    // it.
    bool submit(Work work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(work));
        cond_.notify_one();
        return true;
    }

    void run() {
        static const std::string label = "main";
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A stop takes priority over queued work. stop_ is reset so runMain can serve again
            // later, and work left queued waits for that next run.
            cond_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) {
                stop_ = false;
                return;
            }
            Work work = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            runGuarded(label, work);
            work = nullptr;
            lock.lock();
        }
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Work> tasks_;
    bool stop_ = false;
};

std::shared_ptr<MainExecutor>& mainExecutor() {
    // Heap-held and never destroyed; MainQueue shares this pointer.
    static auto* e = new std::shared_ptr<MainExecutor>(std::make_shared<MainExecutor>());
    return *e;
}

// ---------------------------------------------------------------- serial queues

class SerialExecutor : public Executor {
public:
    explicit SerialExecutor(std::string label) : label_(std::move(label)) {}

    bool submit(Work work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // After close() every submit is refused, so Queue::async and delayed work aimed at this
        // executor return false.
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(work));
        cond_.notify_one();
        return true;
    }

    // Runs until closed and drained; holds its own reference so a detached thread stays valid.
    static void loop(std::shared_ptr<SerialExecutor> self) {
        std::unique_lock<std::mutex> lock(self->mutex_);
        for (;;) {
            self->cond_.wait(lock, [&] { return self->closed_ || !self->tasks_.empty(); });
            // The wait only returns when the executor is closed or holds work, so an empty queue
            // here means it is closed and already drained. Work submitted before close() still
            // runs.
            if (self->tasks_.empty()) {
                return;
            }
            Work work = std::move(self->tasks_.front());
            self->tasks_.pop_front();
            lock.unlock();
            runGuarded(self->label_, work);
            work = nullptr;
            lock.lock();
        }
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cond_.notify_all();
    }

    // Assigned by the SerialQueue constructor after the thread has started, since loop needs the
    // shared_ptr to the executor.
    std::thread thread;

private:
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Work> tasks_;
    bool closed_ = false;
};

// ---------------------------------------------------------------- timers

class TimerService {
public:
    // The timer thread starts on the first add. A notify is needed only when the heap was empty or
    // the new deadline is earlier, because otherwise the loop's wait_until already targets an
    // earlier time.
    TimerId add(Clock::time_point due, Work work) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();  // lives with the process, like the pool
        }
        auto next = heap_.nextDue();
        TimerId id = heap_.add(due, std::move(work));
        if (!next || due < *next) {
            cond_.notify_one();
        }
        return id;
    }

    bool cancel(TimerId id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return heap_.cancel(id);
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Each wakeup, whether from a notify, a timeout or a spurious wake, re-reads the earliest
        // deadline before acting.
        for (;;) {
            auto next = heap_.nextDue();
            if (!next) {
                cond_.wait(lock);
                continue;
            }
            if (Clock::now() < *next) {
                cond_.wait_until(lock, *next);
                continue;
            }
            // Due work is taken under the lock but run outside it, so the callbacks can add
            // timers, which takes mutex_.
            std::vector<Work> due = heap_.takeDue(Clock::now());
            lock.unlock();
            static const std::string label = "timer";
            for (Work& w : due) {
                runGuarded(label, w);  // hands the work to its queue; never runs it here
            }
            // Captures are released before the lock is retaken.
            due.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    TimerHeap heap_;
    bool started_ = false;
};

TimerService& timers() {
    static TimerService* t = new TimerService();
    return *t;
}

class GlobalQueue : public Queue {
public:
    // Non-owning pointer with a no-op deleter, since the pool is never destroyed.
    GlobalQueue() : Queue("global", std::shared_ptr<Executor>(&pool(), [](Executor*) {})) {}
};

class MainQueue : public Queue {
public:
    MainQueue() : Queue("main", mainExecutor()) {}
};

}  // namespace

// ---------------------------------------------------------------- Queue

Queue::Queue(std::string label, std::shared_ptr<Executor> executor)
    : label_(std::move(label)), executor_(std::move(executor)) {}

bool Queue::async(Work work) {
    return executor_->submit(std::move(work));
}

TimerId Queue::after(unsigned int delayMs, Work work) {
    // Only a weak_ptr is captured, so a pending timer does not keep a serial executor alive. If
    // the executor is gone when the timer fires, or is closed and refuses the submit, the work is
    // dropped. A delay of 250 ms puts the deadline 250 ms after now on the steady clock.
    std::weak_ptr<Executor> target = executor_;
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
    return timers().add(due, [target, work = std::move(work)]() mutable {
        if (auto exec = target.lock()) {
            exec->submit(std::move(work));
        }
    });
}

SerialQueue::SerialQueue(const std::string& label) : Queue(label, std::make_shared<SerialExecutor>(label)) {
    auto exec = std::static_pointer_cast<SerialExecutor>(executor_);
    // The thread gets its own copy of the shared_ptr, keeping the executor valid even after a
    // detach.
    exec->thread = std::thread(&SerialExecutor::loop, exec);
}

SerialQueue::~SerialQueue() {
    auto exec = std::static_pointer_cast<SerialExecutor>(executor_);
    // Closing lets the loop drain the queued work and return, which is what makes the join below
    // finish.
    exec->close();
    if (!exec->thread.joinable()) {
        return;
    }
    // A thread cannot join itself, so when a queue's own task destroys it, the thread is detached
    // and finishes on the executor reference it holds.
    if (exec->thread.get_id() == std::this_thread::get_id()) {
        exec->thread.detach();
    } else {
        exec->thread.join();
    }
}

bool SerialQueue::isCurrent() const {
    auto exec = std::static_pointer_cast<SerialExecutor>(executor_);
    return exec->thread.get_id() == std::this_thread::get_id();
}

Queue& globalQueue() {
    static GlobalQueue* q = new GlobalQueue();
    return *q;
}

Queue& mainQueue() {
    static MainQueue* q = new MainQueue();
    return *q;
}

void runMain() {
    // Blocks the calling thread until stopMain.
    mainExecutor()->run();
}

void stopMain() {
    mainExecutor()->stop();
}

bool cancel(TimerId id) {
    // Returns false after the timer has fired, since takeDue drops the id from the heap's index.
    return timers().cancel(id);
}

size_t globalWorkerCount() {
    return pool().workers();
}

size_t globalIdleWorkerCount() {
    return pool().idle();
}

// ---------------------------------------------------------------- WorkGroup

struct WorkGroup::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    size_t outstanding = 0;  // submitted and not yet done with
};

WorkGroup::WorkGroup() : state_(std::make_shared<State>()) {}

WorkGroup::~WorkGroup() { close(); }

// The ticket is created and counted under the same lock that checks closed, so close() can never
// miss a ticket it must wait for.
bool WorkGroup::async(Work work) {
    // Counts one piece of work from here until it is let go: run, dropped, thrown out of or never
    // queued, its captures are released and then it is counted done.
    struct Ticket {
        Ticket(std::shared_ptr<State> s, Work w) : state(std::move(s)), work(std::move(w)) {}
        ~Ticket() {
            // Captures are released before the count drops, so close() returns only after they are
            // gone. Reaching zero wakes close().
            work = nullptr;
            std::lock_guard<std::mutex> lock(state->mutex);
            if (--state->outstanding == 0) {
                state->changed.notify_all();
            }
        }
        std::shared_ptr<State> state;
        Work work;
    };
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) {
            return false;
        }
        ticket = std::make_shared<Ticket>(state_, std::move(work));
        ++state_->outstanding;
    }
    // A throw goes on to the queue's handler; the ticket goes with the last copy of this task.
    globalQueue().async([ticket = std::move(ticket)] {
        bool run;
        {
            std::lock_guard<std::mutex> lock(ticket->state->mutex);
            // Work still queued when the group closes is skipped, but its ticket is still released
            // and counted done.
            run = !ticket->state->closed;
        }
        if (run) {
            ticket->work();
        }
    });
    return true;
}

bool WorkGroup::pause(std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns true when the full length passed without a close. The notify at zero outstanding
    // also wakes this wait, but the predicate sends it back to sleep.
    return !state_->changed.wait_for(lock, length, [this] { return state_->closed; });
}

bool WorkGroup::closed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed;
}

void WorkGroup::close() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
    // A second close, for instance from the destructor after an explicit call, returns at once
    // because refused work is never counted.
    state_->changed.wait(lock, [this] { return state_->outstanding == 0; });
}

// ---------------------------------------------------------------- TimerHeap

TimerId TimerHeap::add(Clock::time_point due, Work work) {
    // Ids only increase and start at 1, so equal deadlines order by submission and id 0 is never
    // issued.
    TimerId id = nextId_++;
    entries_.emplace(Key(due, id), std::move(work));
    // Lets cancel rebuild the map key from the id alone.
    dueById_.emplace(id, due);
    return id;
}

bool TimerHeap::cancel(TimerId id) {
    auto it = dueById_.find(id);
    if (it == dueById_.end()) {
        return false;
    }
    entries_.erase(Key(it->second, id));
    dueById_.erase(it);
    return true;
}

std::vector<Work> TimerHeap::takeDue(Clock::time_point now) {
    std::vector<Work> due;
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
        auto it = entries_.begin();
        // The id is forgotten as the work is taken, so a later cancel returns false.
        dueById_.erase(it->first.second);
        due.push_back(std::move(it->second));
        entries_.erase(it);
    }
    return due;
}

std::optional<Clock::time_point> TimerHeap::nextDue() const {
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.begin()->first.first;
}

}  // namespace Dispatch
