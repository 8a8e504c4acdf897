// Work queues standing in for libdispatch: the global concurrent queue (an elastic worker pool),
// the main queue, serial queues, and delayed execution from one steady-clock timer heap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Dispatch {

using Work = std::function<void()>;
using Clock = std::chrono::steady_clock;
using TimerId = uint64_t;

// Where a queue's work runs. Submitting to a closed executor does nothing and returns false.
class Executor {
public:
    virtual ~Executor() = default;
    virtual bool submit(Work work) = 0;
};

class Queue {
public:
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Runs work on this queue as soon as it can; false when the queue is closed.
    bool async(Work work);
    // Runs work on this queue no earlier than delayMs from now, unless the queue is gone by then
    // or the returned id is cancelled first.
    TimerId after(unsigned int delayMs, Work work);
    const std::string& label() const { return label_; }

protected:
    Queue(std::string label, std::shared_ptr<Executor> executor);
    std::string label_;
    std::shared_ptr<Executor> executor_;
};

// One thread that runs its work in submission order. Destruction runs the work already submitted,
// drops delayed work that has not fired, and joins the thread (when destroyed by one of its own
// tasks it detaches instead, since it cannot join itself).
class SerialQueue : public Queue {
public:
    explicit SerialQueue(const std::string& label);
    ~SerialQueue() override;
    // True on the queue's own thread.
    bool isCurrent() const;
};

// The process-wide concurrent queue. Its pool makes workers at once up to the number of cores and
// beyond that adds one whenever work has waited 10 ms with no worker free, so work that blocks
// never starves later work; surplus workers retire after a quiet spell.
Queue& globalQueue();

// Work on the global queue that its owner ends before it goes: close() wakes the work's pauses,
// drops the work not yet started and returns once none of the group's work runs (its captures
// released); later work is refused. The destructor closes the group. Not to be closed from its
// own work.
class WorkGroup {
public:
    WorkGroup();
    ~WorkGroup();
    WorkGroup(const WorkGroup&) = delete;
    WorkGroup& operator=(const WorkGroup&) = delete;

    // Runs work on the global queue; false when the group is closed.
    bool async(Work work);
    // For the group's work: waits for length unless the group closes first; false once closed.
    bool pause(std::chrono::milliseconds length);
    bool closed() const;
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Work submitted here runs on the thread that calls runMain().
Queue& mainQueue();
// Serves the main queue until stopMain() is called (the agent never calls it).
void runMain();
void stopMain();

// Removes a delayed execution that has not fired; false when it already fired or never existed.
bool cancel(TimerId id);

// Current number of global pool workers and of idle ones (for tests and diagnostics).
size_t globalWorkerCount();
size_t globalIdleWorkerCount();

// Ordered store of delayed work: earliest deadline first, submission order among equal deadlines.
// Not locked; the timer service wraps it.
class TimerHeap {
public:
    TimerId add(Clock::time_point due, Work work);
    bool cancel(TimerId id);
    // Removes and returns the work of every entry due at or before now, earliest first.
    std::vector<Work> takeDue(Clock::time_point now);
    std::optional<Clock::time_point> nextDue() const;
    size_t size() const { return entries_.size(); }

private:
    using Key = std::pair<Clock::time_point, TimerId>;
    std::map<Key, Work> entries_;
    std::unordered_map<TimerId, Clock::time_point> dueById_;
    TimerId nextId_ = 1;
};

}  // namespace Dispatch
