// A small pool of items made ahead of time by a background thread, so that a packet path takes
// one without waiting. Items are made by the current maker; a new maker drains the pool. take()
// never waits and never makes an item: an empty pool is the caller's to handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

template <typename T>
class PreparedPool {
public:
    // Makes one item; false when none could be made now (the filler then waits a while).
    using Maker = std::function<bool(T&)>;
    // Disposes of an item that is never handed out (drained, or left at stop).
    using Disposer = std::function<void(T&)>;

    static constexpr std::chrono::milliseconds kRetryAfterFailure{1000};

    PreparedPool(size_t capacity, Disposer dispose) : capacity_(capacity), dispose_(std::move(dispose)) {}
    ~PreparedPool() {
        stop();
        std::lock_guard<std::mutex> guard(mutex_);
        drainLocked();
    }
    PreparedPool(const PreparedPool&) = delete;
    PreparedPool& operator=(const PreparedPool&) = delete;

    // Starts the filler thread; a second start does nothing.
    void start() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (filler_.joinable()) return;
        stopping_ = false;
        filler_ = std::thread([this] { fill(); });
    }

    // Ends the filler thread; the items made stay in the pool.
    void stop() {
        std::thread filler;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            filler.swap(filler_);
        }
        wake_.notify_all();
        if (filler.joinable()) filler.join();
    }

    // Replaces the maker: every item made by the old one is disposed of. An empty maker leaves the
    // pool empty.
    void setMaker(Maker make) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            make_ = std::move(make);
            ++generation_;
            drainLocked();
        }
        wake_.notify_all();
    }

    // Moves the oldest item into out; false when the pool is empty. The item leaves the pool.
    bool take(T& out) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
            // A filler at work needs no wake-up call (a system call on the packet path).
            wake = fillerIdle_;
        }
        if (wake) wake_.notify_all();
        return true;
    }

    // Whether the filler thread runs.
    bool running() {
        std::lock_guard<std::mutex> guard(mutex_);
        return filler_.joinable();
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }

    // Waits until the pool holds at least n items; false when the time-out passed first.
    bool waitForSize(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return filled_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    }

private:
    void drainLocked() {
        for (T& item : items_) dispose_(item);
        items_.clear();
    }

    void fill() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!make_ || items_.size() >= capacity_) {
                fillerIdle_ = true;
                wake_.wait(lock);
                fillerIdle_ = false;
                continue;
            }
            Maker make = make_;
            const unsigned long generation = generation_;
            lock.unlock();
            T item{};
            const bool made = make(item);
            lock.lock();
            if (made && generation == generation_) {
                items_.push_back(std::move(item));
                filled_.notify_all();
                continue;
            }
            if (made) {
                dispose_(item);
            } else if (generation == generation_) {
                wake_.wait_for(lock, kRetryAfterFailure);
            }
        }
    }

    const size_t capacity_;
    const Disposer dispose_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable filled_;
    std::deque<T> items_;
    Maker make_;
    unsigned long generation_ = 0;
    bool stopping_ = false;
    bool fillerIdle_ = false;
    std::thread filler_;
};
