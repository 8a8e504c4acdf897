// labels: tsan asan
#include "utils/lockless_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Tests LocklessQueue, a bounded queue of Item pointers whose capacity is two to the power of the
// constructor argument, capped at 32768. The single-threaded tests cover the edges: pushes are
// refused when the queue is full, for null and all-ones pointers, and after close. In those cases
// pops keep working and return nullptr once the queue is empty. The threaded tests check strict
// FIFO order for one producer and one consumer. With many producers and consumers, they check that
// each item is popped exactly once and that any one consumer sees each producer's items in push
// order. Item carries the producer number and sequence those checks read.
struct Item {
    int producer = 0;
    int sequence = 0;
};

TEST(LocklessQueue, Capacities) {
    struct Case {
        int n;
        int capacity;
    };
    // n = 8 gives 2^8 = 256 slots, values of 15 and above stop at 2^15 = 32768, and 0 still gives
    // one slot.
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{8, 256}, Case{15, 32768}, Case{16, 32768}, Case{20, 32768}}) {
        LocklessQueue<Item> q(c.n);
        EXPECT_EQ(q.capacity(), c.capacity) << "n = " << c.n;
        EXPECT_EQ(q.size(), 0);
    }
}

TEST(LocklessQueue, RefusesThe257thPush) {
    LocklessQueue<Item> q(8);
    std::vector<Item> items(257);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.push(&items[i])) << i;
    EXPECT_EQ(q.size(), 256);
    EXPECT_FALSE(q.push(&items[256]));
    // One pop frees a slot, and the next push fills it, so items[0] is then refused because the
    // queue is full.
    EXPECT_EQ(q.pop(), &items[0]);
    EXPECT_TRUE(q.push(&items[256]));
    EXPECT_FALSE(q.push(&items[0]));
    for (int i = 1; i <= 256; ++i) ASSERT_EQ(q.pop(), &items[i]) << i;
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(LocklessQueue, RefusesNullAndAllOnes) {
    LocklessQueue<Item> q(8);
    EXPECT_FALSE(q.push(nullptr));
    EXPECT_FALSE(q.push(reinterpret_cast<Item*>(~uintptr_t(0))));
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(LocklessQueue, ClosedRefusesPushesButStillPops) {
    LocklessQueue<Item> q(8);
    Item a, b, c;
    ASSERT_TRUE(q.push(&a));
    ASSERT_TRUE(q.push(&b));
    q.close();
    EXPECT_FALSE(q.push(&c));
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), &b);
    EXPECT_EQ(q.pop(), nullptr);
    // Reopening lets pushes succeed again.
    q.open();
    EXPECT_TRUE(q.push(&c));
    EXPECT_EQ(q.pop(), &c);
}

TEST(LocklessQueue, KeepsOrderAcrossManyWraps) {
    // Varying fill levels move the ring's base through every slot and compact often.
    LocklessQueue<Item> q(4);
    std::vector<Item> items(16);
    int pushed = 0, popped = 0;
    for (int round = 0; round < 500; ++round) {
        // Bursts run from 1 to 16 and drains are 1 + 7·round mod 16; for example, round 3 pushes 4
        // and pops up to 6. A full queue ends a burst early.
        const int burst = 1 + round % 16;
        for (int i = 0; i < burst; ++i) {
            if (q.size() == q.capacity()) break;
            ASSERT_TRUE(q.push(&items[pushed % 16])) << "round " << round;
            ++pushed;
        }
        const int drain = 1 + (round * 7) % 16;
        for (int i = 0; i < drain && popped < pushed; ++i) {
            ASSERT_EQ(q.pop(), &items[popped % 16]) << "round " << round;
            ++popped;
        }
        // Size must equal pushes minus pops after every round.
        ASSERT_EQ(q.size(), pushed - popped);
    }
}

TEST(LocklessQueue, OneProducerOneConsumerInOrder) {
    LocklessQueue<Item> q(8);
    constexpr int kCount = 100000;
    // 100000 items pass through 256 slots, so the producer often finds the queue full and yields
    // until the consumer pops.
    std::vector<Item> items(kCount);
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            items[i].sequence = i;
            while (!q.push(&items[i])) std::this_thread::yield();
        }
    });
    int expected = 0;
    while (expected < kCount) {
        Item* item = q.pop();
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        // Each pop must return the next sequence number.
        ASSERT_EQ(item->sequence, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(q.size(), 0);
}

TEST(LocklessQueue, ManyProducersManyConsumersLoseNothing) {
    LocklessQueue<Item> q(8);
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    std::vector<std::vector<Item>> items(kProducers, std::vector<Item>(kPerProducer));
    // Each inner vector is assigned a freshly built one because atomics cannot be copied; every
    // counter must end at exactly 1.
    std::vector<std::vector<std::atomic<int>>> seen(kProducers);
    for (auto& s : seen) s = std::vector<std::atomic<int>>(kPerProducer);
    std::atomic<int> consumed{0};
    std::atomic<bool> outOfOrder{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                items[p][i].producer = p;
                items[p][i].sequence = i;
                while (!q.push(&items[p][i])) std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            std::vector<int> last(kProducers, -1);
            // Consumers stop only once all 80000 pops are counted, so none exits while items
            // remain.
            while (consumed.load() < kProducers * kPerProducer) {
                Item* item = q.pop();
                if (item == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                // Counting catches duplicates as well as losses, and the final loop requires 1 for
                // each item.
                seen[item->producer][item->sequence].fetch_add(1);
                // One consumer sees each producer's items in push order.
                if (item->sequence <= last[item->producer]) outOfOrder.store(true);
                last[item->producer] = item->sequence;
                consumed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    // After the join the queue is empty, and pop still returns nullptr.
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_FALSE(outOfOrder.load());
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i].load(), 1) << p << "/" << i;
}

}  // namespace
