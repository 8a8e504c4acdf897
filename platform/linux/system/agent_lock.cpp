#include "platform/linux/system/agent_lock.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

bool AgentLock::acquire(const std::string& path, std::string& error, const std::string& socketName) {
    release();
    // The abstract name is seen by every process of the namespace, whatever its folders.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketName.empty() || socketName.size() >= sizeof(addr.sun_path) - 1) {
        error = "agent lock name not usable: '" + socketName + "'";
        return false;
    }
    socketName.copy(addr.sun_path + 1, socketName.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        error = "cannot make the agent's socket: " + getErrnoString(errno);
        return false;
    }
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        ::close(sock);
        error = err == EADDRINUSE ? "another agent runs in this network namespace (@" + socketName + " is bound)"
                                  : "cannot bind @" + socketName + ": " + getErrnoString(err);
        return false;
    }
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + getErrnoString(errno);
        ::close(sock);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        ::close(sock);
        error = err == EWOULDBLOCK ? "another agent runs in this network namespace (" + path + " is locked)"
                                   : "cannot lock " + path + ": " + getErrnoString(err);
        return false;
    }
    fd_ = fd;
    socket_ = sock;
    return true;
}

void AgentLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // the lock goes with the descriptor; the file stays for the next holder
        fd_ = -1;
    }
    if (socket_ >= 0) {
        ::close(socket_);  // the name goes with the socket
        socket_ = -1;
    }
}
