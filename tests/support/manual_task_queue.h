// Test fakes for time-driven code: a clock in microseconds that moves only when told, and a task
// queue that runs nothing by itself — the test runs the tasks that are due, on its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "counted_ptr.h"
#include "utils/task_queue.h"

class FakeClock {
public:
    explicit FakeClock(int64_t startMicros = 1000000000) : now_(startMicros) {}
    int64_t now() const { return now_.load(); }
    void advanceMs(int64_t ms) { now_.fetch_add(ms * 1000); }
    // A callable for code that takes std::function<int64_t()>.
    auto function() {
        return [this] { return now(); };
    }

private:
    std::atomic<int64_t> now_;
};

class ManualTaskQueue : public TaskQueue::Queue {
public:
    struct Item {
        CountedPtr<TaskQueue::Task> task;
        std::shared_ptr<TaskQueue::TaskNoRef> sharedTask;
        int64_t due;
        unsigned delayMs;
        uint64_t order;
    };

    explicit ManualTaskQueue(const FakeClock& clock) : clock_(clock) {}
    ~ManualTaskQueue() override { clear(); }

    bool Enqueue(CountedPtr<TaskQueue::Task> task, unsigned int delayMs) override {
        return add(Item{std::move(task), nullptr, 0, delayMs, 0});
    }
    bool Enqueue(std::shared_ptr<TaskQueue::TaskNoRef> task, unsigned int delayMs) override {
        return add(Item{CountedPtr<TaskQueue::Task>(), std::move(task), 0, delayMs, 0});
    }
    bool isIdle() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }

    // Runs every task due now, earliest first, including tasks queued meanwhile; the count run.
    size_t runDue() {
        size_t count = 0;
        for (;;) {
            Item item;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto due = items_.end();
                for (auto it = items_.begin(); it != items_.end(); ++it) {
                    if (it->due <= clock_.now() && (due == items_.end() || it->due < due->due)) due = it;
                }
                if (due == items_.end()) return count;
                item = std::move(*due);
                items_.erase(due);
            }
            if (item.task) item.task->run();
            if (item.sharedTask) item.sharedTask->run();
            ++count;
        }
    }

    // Delays of the tasks waiting, in submission order.
    std::vector<unsigned> pendingDelays() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<unsigned> out;
        for (const auto& i : items_) out.push_back(i.delayMs);
        return out;
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    size_t countDelayed(unsigned delayMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(
            std::count_if(items_.begin(), items_.end(), [&](const Item& i) { return i.delayMs == delayMs; }));
    }
    // Number of waiting tasks of type T.
    template <class T>
    size_t countOf() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(items_.begin(), items_.end(), [](const Item& i) {
            return dynamic_cast<T*>(i.task.get()) != nullptr;
        }));
    }
    // Drops the waiting tasks that have a delay.
    void dropDelayed() {
        std::list<Item> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = items_.begin(); it != items_.end();) {
                if (it->delayMs != 0) {
                    dropped.push_back(std::move(*it));
                    it = items_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // Drops every waiting task (outside the lock: a task may hold the last reference to its owner).
    void clear() {
        std::list<Item> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(items_);
        }
    }

    // While set, Enqueue refuses.
    std::atomic<bool> refuse{false};

private:
    bool add(Item item) {
        if (refuse.load()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        item.due = clock_.now() + static_cast<int64_t>(item.delayMs) * 1000;
        item.order = next_++;
        items_.push_back(std::move(item));
        return true;
    }

    const FakeClock& clock_;
    std::mutex mutex_;
    std::list<Item> items_;
    uint64_t next_ = 0;
};
