// One agent per network namespace: an exclusive lock on a file named for the namespace in a fixed
// root-owned folder (not moved by VELMORA_ROOT), held for the life of the process. Only root can
// open the file, so only root can hold the lock.
#pragma once

#include <sys/types.h>

#include <string>

class AgentLock {
public:
    // The folder of the namespace locks, next to the control socket.
    static constexpr const char* kLockFolder = "/run/velmora/";

    // folder: an absolute path; owner: the user who must own the folder and the lock file (root for
    // the agent; tests that do not run as root name themselves).
    explicit AgentLock(std::string folder = kLockFolder, uid_t owner = 0);
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    // "agent-net-<device>-<inode>.lock" of this process's network namespace; empty with `error` set
    // when the namespace cannot be identified.
    static std::string fileNameForThisNamespace(std::string& error);

    // Takes the lock of this process's namespace without waiting. The folder is made (0755) when
    // missing. Refused, holding nothing, when the folder or one above it is a symbolic link, is not
    // the owner's (or root's, above it) or is writable by group or others (above it: unless
    // sticky), when the lock file is not a regular file of the owner's alone, or when another
    // holds it.
    bool acquire(std::string& error);
    void release();
    bool held() const { return fd_ >= 0; }
    const std::string& folder() const { return folder_; }

private:
    int openFolder(std::string& error) const;

    std::string folder_;
    uid_t owner_;
    int fd_ = -1;
};
