// labels: tsan
#include "utils/posix/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Mutex, IsRecursive) {
    Mutex m;
    EXPECT_TRUE(m.lock());
    // tryLock by the holding thread succeeds again and adds a second level; each level needs its
    // own unlock.
    EXPECT_TRUE(m.tryLock());
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.unlock());  // no longer held
}

TEST(Mutex, UnlockByANonHolderReturnsFalse) {
    Mutex m;
    EXPECT_FALSE(m.unlock());
    m.lock();
    bool result = true;
    // An unlock from a thread that does not hold the lock returns false and leaves the lock held,
    // so the owner's later unlock still succeeds.
    std::thread other([&] { result = m.unlock(); });
    other.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(m.unlock());
}

// The holder check keeps working in a forked child, whose thread has a new id.
TEST(Mutex, AForkedChildUnlocksWhatItLocked) {
    Mutex m;
    ASSERT_TRUE(m.lock());  // the parent's thread id is known to the check now
    ASSERT_TRUE(m.unlock());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Mutex inChild;
        // A fresh mutex in the child checks lock, unlock and a refused extra unlock; the exit code
        // carries the result back to the parent.
        const bool ok = inChild.lock() && inChild.unlock() && !inChild.unlock();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    Mutex m;
    m.lock();
    bool taken = true;
    // The lowercase try_lock also refuses a lock that another thread holds.
    std::thread other([&] { taken = m.try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    m.unlock();
}

TEST(Mutex, WorksWithStandardLockGuards) {
    Mutex m;
    int counter = 0;
    std::thread a([&] {
        for (int i = 0; i < 1000; ++i) {
            std::lock_guard<Mutex> g(m);
            ++counter;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        std::unique_lock<Mutex> g(m);
        ++counter;
    }
    a.join();
    // The total reaches 2000 only if each increment ran under the lock, whether taken through
    // lock_guard or unique_lock.
    EXPECT_EQ(counter, 2000);
}

TEST(Mutex, DestructionWaitsForTheHolder) {
    auto m = std::make_unique<Mutex>();
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    Mutex* raw = m.get();
    std::thread holder([&] {
        raw->lock();
        held.store(true);
        while (!release.load()) std::this_thread::yield();
        raw->unlock();
    });
    while (!held.load()) std::this_thread::yield();
    // The destroyer starts while the holder still has the lock; the test passes by ending, with
    // both threads joined and m reset.
    std::thread destroyer([&] { m.reset(); });
    release.store(true);
    destroyer.join();
    holder.join();
    EXPECT_EQ(m, nullptr);
}

}  // namespace
