// The agent's lock per network namespace.
#include "platform/linux/system/agent_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The tests' lock folders are their own (the agent's is root's): they run as whoever runs them.
uid_t me() { return ::geteuid(); }

std::string fileName() {
    std::string error;
    std::string name = AgentLock::fileNameForThisNamespace(error);
    EXPECT_FALSE(name.empty()) << error;
    return name;
}

TEST(AgentLock, OneHolderPerNamespaceFile) {
    TempDir dir;
    const std::string folder = dir / "velmora";
    mode_t mask = ::umask(0027);  // the agent's
    AgentLock first(folder, me()), second(folder, me());
    std::string error;
    ASSERT_TRUE(first.acquire(error)) << error;
    ::umask(mask);
    // The missing folder is made for the control socket's users too; the file is the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder + "/" + fileName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_FALSE(second.acquire(error));
    EXPECT_EQ(error, "another agent runs in this network namespace (" + folder + "/" + fileName() + " is locked)");
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_TRUE(second.acquire(error)) << error;
}

// The run folder does not move the lock: agents with their own VELMORA_ROOT in one namespace meet
// at the same file, and the second is refused while the first keeps its lock.
TEST(AgentLock, OneHolderPerNamespaceWhateverTheRunFolder) {
    TempDir one, other, locks;
    const std::string folder = locks / "velmora";
    std::string error;
    AgentLock first(folder, me()), second(folder, me());
    ::setenv("VELMORA_ROOT", one.path.c_str(), 1);
    EXPECT_EQ(AgentLock().folder(), "/run/velmora/");
    ASSERT_TRUE(first.acquire(error)) << error;
    ::setenv("VELMORA_ROOT", other.path.c_str(), 1);
    EXPECT_EQ(AgentLock().folder(), "/run/velmora/");
    EXPECT_FALSE(second.acquire(error));
    EXPECT_NE(error.find("another agent runs in this network namespace"), std::string::npos) << error;
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(first.held());
    first.release();
    EXPECT_TRUE(second.acquire(error)) << error;
    ::unsetenv("VELMORA_ROOT");
}

// The places of one case: the lock folder is dir/up/velmora.
struct Place {
    std::string dir, up, folder, file;
};

void makeFolder(const std::string& path, mode_t mode) {
    ::mkdir(path.c_str(), 0);
    ::chmod(path.c_str(), mode);
}

void makeFile(const std::string& path, mode_t mode) {
    ::close(::creat(path.c_str(), 0));
    ::chmod(path.c_str(), mode);
}

void giveToNobody(const std::string& path) { ::chown(path.c_str(), 65534, 65534); }

// Whoever could replace the folder, a folder above it or the file could hold or move the lock: each
// such place is refused with its reason, nothing is held, and nothing is made through a link.
TEST(AgentLock, RefusesAPlaceOthersCouldChange) {
    struct Case {
        const char* what;
        void (*prepare)(const Place&);
        const char* reason;  // how the error starts: {d} the test's folder, {f} the lock folder, {n} the file
        bool needsRoot;      // gives a place to another user
    };
    const Case cases[] = {
        {"folder writable by group", [](const Place& p) { makeFolder(p.folder, 0775); },
         "lock folder {f}/ is not usable: writable by group or others", false},
        {"folder writable by all, sticky", [](const Place& p) { makeFolder(p.folder, 01777); },
         "lock folder {f}/ is not usable: writable by group or others", false},
        {"folder a symbolic link",
         [](const Place& p) {
             makeFolder(p.dir + "/elsewhere", 0755);
             ::symlink((p.dir + "/elsewhere").c_str(), p.folder.c_str());
         },
         "lock folder {f}/ is not usable: a symbolic link", false},
        {"folder a file", [](const Place& p) { makeFile(p.folder, 0644); },
         "lock folder {f}/ is not usable: not a folder", false},
        {"folder another user's",
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             giveToNobody(p.folder);
         },
         "lock folder {f}/ is not usable: owned by uid 65534", true},
        {"folder above writable by group", [](const Place& p) { ::chmod(p.up.c_str(), 0775); },
         "folder above the lock folder {d}/up/ is not usable: writable by group or others", false},
        {"folder above another user's", [](const Place& p) { giveToNobody(p.up); },
         "folder above the lock folder {d}/up/ is not usable: owned by uid 65534", true},
        {"folder above a symbolic link",
         [](const Place& p) {
             ::rename(p.up.c_str(), (p.dir + "/real").c_str());
             ::symlink((p.dir + "/real").c_str(), p.up.c_str());
         },
         "folder above the lock folder {d}/up/ is not usable: a symbolic link", false},
        {"file a symbolic link",
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             ::symlink((p.dir + "/target").c_str(), p.file.c_str());
         },
         "lock file {f}/{n} is not usable: a symbolic link", false},
        {"file a folder",
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             makeFolder(p.file, 0700);
         },
         "lock file {f}/{n} is not usable: not a regular file", false},
        {"file a pipe",
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             ::mkfifo(p.file.c_str(), 0600);
         },
         "lock file {f}/{n} is not usable: not a regular file", false},
        {"file open to others",  // a descriptor open for reading is enough for flock
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             makeFile(p.file, 0604);
         },
         "lock file {f}/{n} is not usable: open to group or others", false},
        {"file another user's",
         [](const Place& p) {
             makeFolder(p.folder, 0755);
             makeFile(p.file, 0600);
             giveToNobody(p.file);
         },
         "lock file {f}/{n} is not usable: owned by uid 65534", true},
    };
    const std::string name = fileName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && me() != 0) {
            std::cout << "not root: skipping \"" << c.what << "\"\n";
            continue;
        }
        TempDir dir;
        const Place place{dir.path, dir / "up", dir / "up/velmora", dir / "up/velmora/" + name};
        ASSERT_EQ(::mkdir(place.up.c_str(), 0755), 0);
        c.prepare(place);
        std::string expected = c.reason;
        using Fill = std::pair<std::string, std::string>;
        for (const auto& [key, value] : {Fill{"{d}", dir.path}, Fill{"{f}", place.folder}, Fill{"{n}", name}}) {
            size_t at = expected.find(key);
            if (at != std::string::npos) expected.replace(at, key.size(), value);
        }
        AgentLock lock(place.folder, me());
        std::string error;
        EXPECT_FALSE(lock.acquire(error));
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_FALSE(lock.held());
        for (const std::string& made : {dir / "target", dir / "elsewhere/" + name, dir / "real/velmora"}) {
            EXPECT_NE(::access(made.c_str(), F_OK), 0) << made;
        }
    }
}

}  // namespace
