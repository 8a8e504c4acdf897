// Bounded multi-producer, multi-consumer queue of pointers with 2^n slots that never locks on its
// fast path. Only compaction (which moves the ring's base over consumed slots) makes other threads
// wait, and only for threads inside push or pop. The queue never owns the objects it points to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Each slot holds a pointer's bits or one of two markers. The 64-bit state_ packs four 16-bit
// counters: pops, pushes, read and write. base_ is the physical slot just before logical position
// 0.
template <typename T>
class LocklessQueue {
public:
    // 2^n slots for n below 16, otherwise 2^15.
    explicit LocklessQueue(int n)
        : capacity_(n >= 0 && n < 16 ? (1u << n) : (1u << 15)),
          slots_(new std::atomic<uint64_t>[capacity_]),
          base_(capacity_ - 1) {
        // base_ starts at capacity - 1, so logical position 0 is physical slot 0, and every slot
        // starts empty.
        for (uint32_t i = 0; i < capacity_; ++i) slots_[i].store(kEmpty, std::memory_order_relaxed);
    }
    virtual ~LocklessQueue() { delete[] slots_; }
    LocklessQueue(const LocklessQueue&) = delete;
    LocklessQueue& operator=(const LocklessQueue&) = delete;

    virtual int capacity() { return static_cast<int>(capacity_); }
    // Pushes minus pops. Compaction sets pops to 0 and pushes to the size, so the difference
    // survives it.
    virtual int size() { return sizeOf(state_.load()); }

    // False when closed, full, or p is null / all ones.
    virtual bool push(T* p) {
        const uint64_t value = reinterpret_cast<uintptr_t>(p);
        // Null and all-ones are the empty and consumed markers, so neither can be stored as a
        // value.
        if (closed_.load() || value == kEmpty || value == kConsumed) return false;
        // The thread counts in users_ from here until leave(); compact() waits on this count.
        users_.fetch_add(1);
        if (compacting_.load()) {
            compact();
            if (closed_.load()) return leave(false);
        }
        uint64_t state = state_.load();
        if (static_cast<uint32_t>(sizeOf(state)) >= capacity_) return leave(false);
        for (;;) {
            const uint32_t base = base_.load();
            // writeOf is only a starting hint, measured in logical positions after base. The scan
            // goes on past slots that other pushers have already filled.
            for (uint32_t w = writeOf(state); w < capacity_; ++w) {
                uint64_t expected = kEmpty;
                if (slots_[(base + 1 + w) & mask()].compare_exchange_strong(expected, value)) {
                    const uint64_t before = state_.fetch_add(kPushOne | kWriteOne);
                    // The push that fills the last logical position compacts at once, which frees
                    // the consumed slots behind base for later pushes.
                    if (writeOf(before) == capacity_ - 1) compact();
                    return leave(true);
                }
            }
            // When no slot up to the end is empty, only sweeping the consumed slots after base can
            // make room. Otherwise the state is reread and the scan repeats for as long as the
            // count shows space.
            if (slots_[(base_.load() + 1) & mask()].load() == kConsumed || compacting_.load()) {
                compact();
                if (closed_.load()) return leave(false);
            }
            state = state_.load();
            if (static_cast<uint32_t>(sizeOf(state)) >= capacity_) return leave(false);
        }
    }

    // The oldest pointer, or null when empty.
    virtual T* pop() {
        users_.fetch_add(1);
        if (compacting_.load()) compact();
        for (;;) {
            const uint64_t state = state_.load();
            const uint32_t size = static_cast<uint32_t>(sizeOf(state));
            if (size == 0) {
                leave(false);
                return nullptr;
            }
            // read is a physical slot index, whereas write is relative to base.
            const uint32_t read = readOf(state);
            const uint32_t last = (read + size - 1) & mask();
            for (uint32_t i = 0; i < size; ++i) {
                // Each visited slot is left consumed, and the first one that held a pointer gives
                // the result.
                const uint64_t old = slots_[(read + i) & mask()].exchange(kConsumed);
                if (old != kEmpty && old != kConsumed) {
                    const uint64_t before = state_.fetch_add(kPopOne | kReadOne);
                    // Compaction follows once the read counter reaches the last occupied slot of
                    // the window seen.
                    if ((readOf(before) & mask()) == last) compact();
                    leave(true);
                    return reinterpret_cast<T*>(static_cast<uintptr_t>(old));
                }
            }
            if (slots_[(base_.load() + 1) & mask()].load() == kConsumed || compacting_.load()) compact();
        }
    }

    // Later pushes fail; pops go on.
    virtual void close() { closed_.store(1); }
    virtual void open() { closed_.store(0); }

private:
    // Slot markers; a pushed value can never equal either of them.
    static constexpr uint64_t kEmpty = 0;
    static constexpr uint64_t kConsumed = ~uint64_t(0);
    // Increments for the four 16-bit fields of state_, from lowest to highest.
    static constexpr uint64_t kPopOne = 1;
    static constexpr uint64_t kPushOne = uint64_t(1) << 16;
    static constexpr uint64_t kReadOne = uint64_t(1) << 32;
    static constexpr uint64_t kWriteOne = uint64_t(1) << 48;

    uint32_t mask() const { return capacity_ - 1; }
    static uint32_t popsOf(uint64_t s) { return static_cast<uint32_t>(s & 0xffff); }
    static uint32_t pushesOf(uint64_t s) { return static_cast<uint32_t>((s >> 16) & 0xffff); }
    static uint32_t readOf(uint64_t s) { return static_cast<uint32_t>((s >> 32) & 0xffff); }
    static uint32_t writeOf(uint64_t s) { return static_cast<uint32_t>((s >> 48) & 0xffff); }
    static int sizeOf(uint64_t s) { return static_cast<int>(pushesOf(s)) - static_cast<int>(popsOf(s)); }

    // Every path out of push and pop passes here to undo the users_ count.
    bool leave(bool result) {
        users_.fetch_sub(1);
        return result;
    }

    // Called by a thread counted in users. The owner sweeps consumed slots after the base and
    // rewrites the state; any other thread steps out of users until the owner has finished.
    void compact() {
        uint8_t expected = 0;
        // Only the thread that turns the flag on compacts. A loser leaves users_ so the owner's
        // wait can end, then sleeps in 1 ms slices until the flag clears. It rejoins users_ and
        // repeats if another compaction has started meanwhile.
        if (!compacting_.compare_exchange_strong(expected, 1)) {
            do {
                users_.fetch_sub(1);
                while (compacting_.load()) {
                    std::unique_lock<std::mutex> lock(waitLock_);
                    if (compacting_.load()) waitCondition_.wait_for(lock, std::chrono::milliseconds(1));
                }
                users_.fetch_add(1);
            } while (compacting_.load());
            return;
        }
        // The owner is counted in users_ itself, so it waits for the count to fall to 1. It spins
        // ten times, then sleeps 100 µs between checks.
        for (int spins = 0; users_.load() > 1; ++spins) {
            if (spins >= 10) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const uint64_t state = state_.load();
        const uint32_t size = static_cast<uint32_t>(sizeOf(state));
        const uint32_t read = readOf(state) & mask();
        uint32_t write = writeOf(state);
        const uint32_t oldBase = base_.load();
        uint32_t base = oldBase;
        uint32_t swept = 0;
        // Sweeps only the unbroken run of consumed slots right after base, and never more than
        // capacity - size of them, so live pointers stay in place.
        if (size < capacity_) {
            uint32_t slot = (base + 1) & mask();
            while (swept < capacity_ - size && slots_[slot].load() == kConsumed) {
                slots_[slot].store(kEmpty);
                base = slot;
                ++swept;
                slot = (slot + 1) & mask();
            }
        }
        if (swept > 0) {
            // write is turned back into a physical slot and then made relative to the new base.
            // With capacity 8, old base 7, write 5 and slots 0-2 swept: base becomes 2, physical =
            // 5, and write = (5-2-1)&7 = 2.
            const uint32_t physical = (oldBase + 1 + (write == capacity_ ? 0 : write)) & mask();
            write = (physical - base - 1) & mask();
            base_.store(base);
        }
        // pops becomes 0, pushes becomes the size, and read is kept modulo capacity.
        state_.store(static_cast<uint64_t>(size) << 16 | static_cast<uint64_t>(read) << 32 |
                     static_cast<uint64_t>(write) << 48);
        {
            // The flag is cleared under waitLock_, so a waiter that saw it set under that lock is
            // already waiting when notify_all comes.
            std::lock_guard<std::mutex> lock(waitLock_);
            compacting_.store(0);
        }
        waitCondition_.notify_all();
    }

    const uint32_t capacity_;
    std::atomic<uint64_t>* slots_;
    std::atomic<uint64_t> state_{0};
    std::atomic<uint32_t> base_;
    std::atomic<uint8_t> compacting_{0};
    std::atomic<uint8_t> closed_{0};
    std::atomic<int> users_{0};
    std::mutex waitLock_;
    std::condition_variable waitCondition_;
};
