// labels: asan
// File-system path values: status flags, delete, folder chains, listing, the advisory lock.
#include "utils/file_system_path.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Creates or truncates the file and writes a single byte.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Collects the path of each entry, keeping the listing order.
std::vector<std::string> paths(const std::vector<ListingFileSystemPath>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.getPath());
    return out;
}

// A clock whose pause advances time, so retries can be counted without waiting.
class FakeClock : public FileSystemPath::LockClock {
public:
    // Whole seconds derived from the fake millisecond count; for example, 6500 ms reads as 6.
    time_t now() override { return static_cast<time_t>(millis / 1000); }
    // Instead of sleeping, each pause counts itself, moves time forward by ms and calls the hook
    // with the running count.
    void pause(unsigned ms) override {
        ++pauses;
        millis += ms;
        if (onPause) onPause(pauses);
    }
    unsigned long millis = 5000;  // mid-epoch second boundary
    int pauses = 0;
    std::function<void(int)> onPause;
};

// Installs a clock for one scope and restores the one it replaced when destroyed, even if an
// assertion ends the test early.
class ClockScope {
public:
    explicit ClockScope(FileSystemPath::LockClock* clock) { previous = FileSystemPath::setLockClock(clock); }
    ~ClockScope() { FileSystemPath::setLockClock(previous); }
    FileSystemPath::LockClock* previous;
};

}  // namespace

TEST(FileSystemPath, MissingPathHasNoStatusAndDeleteReportsEnoent) {
    TempDir dir;
    FileSystemPath missing(dir / "nothing");
    EXPECT_FALSE(missing.exists());
    EXPECT_FALSE(missing.isFile());
    EXPECT_FALSE(missing.isDirectory());
    // deleteFile returns an errno value rather than a bool: ENOENT for a missing path.
    EXPECT_EQ(missing.deleteFile(), ENOENT);
    EXPECT_FALSE(FileSystemPath("").exists());
}

TEST(FileSystemPath, DeleteFileAndDir) {
    TempDir dir;
    touch(dir / "f");
    FileSystemPath file(dir / "f");
    EXPECT_TRUE(file.exists());
    EXPECT_TRUE(file.isFile());
    EXPECT_EQ(file.deleteFile(), 0);
    EXPECT_FALSE(file.exists());
    EXPECT_FALSE(FileSystemPath(dir / "f").exists());

    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    touch(dir / "d/y");
    FileSystemPath folder(dir / "d");
    EXPECT_TRUE(folder.isDirectory());
    // A non-empty folder is refused with ENOTEMPTY and stays in place.
    EXPECT_EQ(folder.deleteDir(), ENOTEMPTY);
    EXPECT_TRUE(folder.exists());
    ::unlink((dir / "d/y").c_str());
    EXPECT_EQ(folder.deleteDir(), 0);
    EXPECT_FALSE(folder.exists());
}

TEST(FileSystemPath, CopiesKeepStatusButNotTheLock) {
    TempDir dir;
    touch(dir / "f");
    FileSystemPath a(dir / "f");
    ASSERT_TRUE(a.lock(0));
    // Copy construction and assignment carry the path and its stat data, but the lock stays with
    // a. The copies report no lock and cannot unlock.
    FileSystemPath b(a);
    FileSystemPath c("/");
    c = a;
    EXPECT_TRUE(b.isFile());
    EXPECT_EQ(b.getStatus().st_ino, a.getStatus().st_ino);
    EXPECT_TRUE(c.isFile());
    EXPECT_FALSE(b.isLocked());
    EXPECT_FALSE(c.isLocked());
    EXPECT_FALSE(b.unlock());
    EXPECT_TRUE(a.unlock());
}

TEST(FileSystemPath, MakeDirsCreatesTheChainWithMode0755) {
    TempDir dir;
    // Fixes the umask at 022 so the expected mode 0755 does not depend on the process umask. It is
    // restored right after makeDirs.
    const mode_t old = ::umask(022);
    FileSystemPath p(dir / "a/b/c");
    EXPECT_FALSE(p.exists());
    EXPECT_TRUE(p.makeDirs());
    ::umask(old);
    EXPECT_TRUE(p.exists());
    EXPECT_TRUE(p.isDirectory());
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
    }
    EXPECT_TRUE(FileSystemPath(dir / "a/b/c/").makeDirs());  // trailing separator
    EXPECT_TRUE(FileSystemPath(dir / "a/b/c").makeDirs());    // already there
    // An empty path creates nothing and returns false.
    EXPECT_FALSE(FileSystemPath("").makeDirs());
}

TEST(FileSystemPath, MakeDirsStopsAtAFileAndCreatesNothing) {
    TempDir dir;
    touch(dir / "a");
    FileSystemPath p(dir / "a/b/c");
    // A file in the chain makes makeDirs fail without creating anything after it.
    EXPECT_FALSE(p.makeDirs());
    EXPECT_FALSE(FileSystemPath(dir / "a/b").exists());
    EXPECT_TRUE(FileSystemPath(dir / "a").isFile());
}

TEST(FileSystemPath, HomeFolderEndsWithASlash) {
    const char* saved = ::getenv("HOME");
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", "/Users/name", 1);
    // The home folder is HOME with a slash appended. With HOME unset, it is empty.
    EXPECT_EQ(FileSystemPath::getUsersHomeFolder(), "/Users/name/");
    ::unsetenv("HOME");
    EXPECT_EQ(FileSystemPath::getUsersHomeFolder(), "");
    // HOME is restored so later tests see the original value.
    if (saved) ::setenv("HOME", keep.c_str(), 1);
    EXPECT_EQ(FileSystemPath::getApplicationFolder(), "");
    std::string text = "/a/../b";
    FileSystemPath::convertToCanonicalPath(text);
    // convertToCanonicalPath leaves this text as it was, with ".." unresolved.
    EXPECT_EQ(text, "/a/../b");
}

TEST(ListingFileSystemPath, ListsEveryEntryWithEachFolderFollowedByItsContents) {
    TempDir dir;
    touch(dir / "x");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    touch(dir / "d/y");

    ListingFileSystemPath listing(dir.path);
    // Three entries: x, d and d/y. The order of x and d is not fixed, but d/y must come right
    // after d.
    std::vector<std::string> got = paths(listing.getEntries());
    ASSERT_EQ(got.size(), 3u);
    auto d = std::find(got.begin(), got.end(), dir / "d");
    ASSERT_NE(d, got.end());
    ASSERT_NE(d + 1, got.end());
    EXPECT_EQ(*(d + 1), dir / "d/y");
    EXPECT_NE(std::find(got.begin(), got.end(), dir / "x"), got.end());

    // The folder entry keeps its own entries.
    const ListingFileSystemPath& folder = listing.getEntries()[d - got.begin()];
    // Indexing by d - got.begin() works because paths keeps the listing order.
    EXPECT_EQ(paths(folder.getEntries()), std::vector<std::string>{dir / "d/y"});

    // Listing again gives the same, not a doubled list.
    EXPECT_EQ(listing.list().size(), 3u);
}

TEST(ListingFileSystemPath, IsEmptyOnlyForAnEmptyFolder) {
    TempDir dir;
    touch(dir / "f");
    ASSERT_EQ(::mkdir((dir / "e").c_str(), 0755), 0);
    // A file and a missing path do not count as empty folders.
    EXPECT_FALSE(ListingFileSystemPath(dir / "f").isEmpty());
    EXPECT_FALSE(ListingFileSystemPath(dir / "missing").isEmpty());
    EXPECT_TRUE(ListingFileSystemPath(dir / "e").isEmpty());
    EXPECT_FALSE(ListingFileSystemPath(dir.path).isEmpty());

    ListingFileSystemPath reassigned(dir / "f");
    // Assigning a plain path re-lists it. dir holds f and e, and the empty e adds nothing, giving
    // two entries.
    reassigned = FileSystemPath(dir.path);
    EXPECT_EQ(reassigned.getEntries().size(), 2u);
    EXPECT_TRUE(ListingFileSystemPath(FileSystemPath(dir / "e")).isEmpty());
}

TEST(ListingFileSystemPath, SymbolicLinksAreListedButNotFollowed) {
    TempDir inside, outside;
    touch(outside / "secret");
    touch(inside / "a");
    ASSERT_EQ(::symlink(outside.path.c_str(), (inside / "out").c_str()), 0);
    ASSERT_EQ(::symlink(inside.path.c_str(), (inside / "loop").c_str()), 0);  // points at its own folder

    ListingFileSystemPath listing(inside.path);
    std::vector<std::string> got = paths(listing.getEntries());
    std::sort(got.begin(), got.end());
    // Only the links themselves appear. Nothing under outside is reached, and the link back to
    // inside does not recurse. The paths are sorted because listing order is not fixed.
    EXPECT_EQ(got, (std::vector<std::string>{inside / "a", inside / "loop", inside / "out"}));
}

TEST(FileSystemPathLock, TakesAndReleasesTheLockFileWithoutTouchingTheUmask) {
    TempDir dir;
    FileSystemPath p(dir / "store");
    // The umask is set to 027 before locking. umask(before) then returns the mask still in force,
    // showing that lock left it at 027.
    const mode_t before = ::umask(027);
    EXPECT_FALSE(p.lockFileExists());
    ASSERT_TRUE(p.lock(0));
    EXPECT_EQ(::umask(before), 027u);
    EXPECT_TRUE(p.isLocked());
    EXPECT_TRUE(p.lockFileExists());
    EXPECT_TRUE(p.lock(0));  // a holder asking again keeps its lock
    struct stat st;
    ASSERT_EQ(::stat((dir / "store.lck").c_str(), &st), 0);
    // The lock file is the path plus ".lck" and has mode 0666, even though umask 027 would clear
    // group write and every bit for others.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    EXPECT_TRUE(p.unlock());
    EXPECT_FALSE(p.isLocked());
    EXPECT_FALSE(p.lockFileExists());
    // A second unlock, with nothing held, returns false.
    EXPECT_FALSE(p.unlock());
}

TEST(FileSystemPathLock, RetriesEvery500msUntilTheSecondsHavePassed) {
    TempDir dir;
    // The existing lock file makes every attempt fail, so only the clock ends the loop.
    touch(dir / "store.lck");  // held by "another process"
    struct Case {
        int seconds;
        int attempts;
    };
    // Whole seconds are counted: lock(0) still tries twice, lock(3) eight times.
    for (const Case& c : {Case{0, 2}, Case{1, 4}, Case{3, 8}}) {
        // Trace for lock(1): the clock starts at 5000 ms, which is second 5. Four 500 ms pauses
        // bring it to 7000 ms, second 7, the first reading past 5 + 1. That gives four counted
        // pauses.
        FakeClock clock;
        ClockScope scope(&clock);
        FileSystemPath p(dir / "store");
        EXPECT_FALSE(p.lock(c.seconds)) << c.seconds;
        EXPECT_EQ(clock.pauses, c.attempts) << c.seconds;
        EXPECT_FALSE(p.isLocked());
    }
}

TEST(FileSystemPathLock, SucceedsOnceTheOtherHolderRemovesItsFile) {
    TempDir dir;
    touch(dir / "store.lck");
    FakeClock clock;
    // The hook runs inside the third pause and removes the other holder's file, so the next
    // attempt succeeds and no further pause happens.
    clock.onPause = [&](int pauses) {
        if (pauses == 3) FileSystemPath(dir / "store").removeLockFile();
    };
    ClockScope scope(&clock);
    FileSystemPath p(dir / "store");
    EXPECT_TRUE(p.lock(5));
    EXPECT_EQ(clock.pauses, 3);
    EXPECT_TRUE(p.unlock());
}

TEST(FileSystemPathLock, GivesUpAtOnceWhenTheFolderIsMissing) {
    TempDir dir;
    FakeClock clock;
    ClockScope scope(&clock);
    FileSystemPath p(dir / "missing/store");
    // A missing folder fails without a single pause, even with seconds to spare.
    EXPECT_FALSE(p.lock(3));
    EXPECT_EQ(clock.pauses, 0);
}

TEST(FileSystemPathLock, ADestroyedHolderReleasesTheProcessWideLock) {
    TempDir dir;
    bool otherGotIt = false;
    std::thread other;
    {
        FileSystemPath first(dir / "one");
        // first is never unlocked. Its destructor at the end of the block must release both its
        // lock and the process-wide lock that the other thread waits on.
        ASSERT_TRUE(first.lock(0));
        // Blocks on the process-wide lock until the holder below is gone.
        other = std::thread([&] {
            FileSystemPath second(dir / "two");
            otherGotIt = second.lock(0);
            second.unlock();
        });
    }
    other.join();
    EXPECT_TRUE(otherGotIt);
    // The destroyed holder's lock file is gone as well.
    EXPECT_FALSE(FileSystemPath(dir / "one.lck").exists());
}

TEST(FileSystemPathLock, RemoveLockFileOnlyRemovesARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "p.lck").c_str(), 0755), 0);
    FileSystemPath p(dir / "p");
    // A directory at the lock file's path is left in place; only a regular file is removed.
    p.removeLockFile();
    EXPECT_TRUE(FileSystemPath(dir / "p.lck").isDirectory());
    ::rmdir((dir / "p.lck").c_str());
    touch(dir / "p.lck");
    p.removeLockFile();
    EXPECT_FALSE(p.lockFileExists());
}
