#include "platform/linux/system/agent_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "utils/exception.h"
#include "utils/linux/locations.h"

AgentLock::~AgentLock() { release(); }

std::string AgentLock::pathForThisNamespace(std::string& error) {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) {
        error = "cannot identify the network namespace: " + getErrnoString(errno);
        return std::string();
    }
    return Locations::runtimeFolder() + "agent-net-" + std::to_string(st.st_ino) + ".lock";
}

bool AgentLock::acquire(const std::string& path, std::string& error) {
    release();
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + getErrnoString(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        error = err == EWOULDBLOCK ? "another agent runs in this network namespace (" + path + " is locked)"
                                   : "cannot lock " + path + ": " + getErrnoString(err);
        return false;
    }
    fd_ = fd;
    return true;
}

void AgentLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // the lock goes with the descriptor; the file stays for the next holder
        fd_ = -1;
    }
}
