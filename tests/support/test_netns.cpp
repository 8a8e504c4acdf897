/*
 * Implements TestNetns by running the ip program through posix_spawnp. The constructor names a
 * namespace "<prefix>-<pid>-<n>", checks for root and for ip, deletes namespaces of the same
 * prefix whose process has died, adds the new namespace and brings its loopback up. ip() puts "-n
 * <name>" before a command. run() calls a function on a new thread that has joined the namespace
 * through /run/netns/<name>. The destructor deletes the namespace only when it was created.
 */
#include "tests/support/test_netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {
// Gives each namespace made by one process its own trailing number; atomic so objects built on
// different threads still get distinct names.
std::atomic<int> counter{0};

// Deletes namespaces of this prefix left behind by test processes that no longer run.
void removeStale(const std::string& prefix) {
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(prefix + "-", 0) != 0) continue;
        // atoi stops at the first non-digit, so the rest "1234-0" of a name "vtest-1234-0" yields
        // pid 1234.
        std::string rest = name.substr(prefix.size() + 1);
        pid_t pid = static_cast<pid_t>(std::atoi(rest.c_str()));
        // Only ESRCH (no such process) marks a namespace as stale; other errors, such as EPERM for
        // a live process of another user, keep it.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    // Deletion waits until the directory has been read and closed, so entries are not removed
    // while readdir walks them.
    for (const std::string& name : stale) TestNetns::spawn({"ip", "netns", "del", name});
}
}

int TestNetns::spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is silenced; error output of ip still reaches the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error reports -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal counts as -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestNetns::whyNotRunnable() {
    if (geteuid() != 0) return "needs root";
    if (spawn({"ip", "-V"}) != 0) return "the ip program is missing";
    return std::string();
}

TestNetns::TestNetns(const std::string& prefix) {
    name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    error_ = whyNotRunnable();
    if (!error_.empty()) return;
    removeStale(prefix);
    if (spawn({"ip", "netns", "add", name_}) != 0) {
        error_ = "ip netns add " + name_ + " failed";
        return;
    }
    ok_ = true;
    ip({"link", "set", "lo", "up"});
}

TestNetns::~TestNetns() {
    if (ok_) spawn({"ip", "netns", "del", name_});
}

bool TestNetns::ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv) == 0;
}

bool TestNetns::run(const std::function<void()>& fn) {
    if (!ok_) return false;
    bool joined = false;
    // setns moves only the calling thread, so a separate thread keeps the caller in its own
    // namespace; joined can be captured by reference because the thread is joined before return.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (joined) fn();
    });
    t.join();
    return joined;
}
