// One agent per network namespace: an abstract Unix socket bound under a fixed name (abstract names
// belong to the network namespace, whatever the run folder) and an exclusive lock on a file in the
// runtime folder named for the namespace, both held for the life of the process.
#pragma once

#include <string>

class AgentLock {
public:
    // The name of the abstract socket (without its leading NUL byte).
    static constexpr const char* kNamespaceSocketName = "velmora-agent";

    AgentLock() = default;
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    // "<runtime folder>agent-net-<inode of this process's network namespace>.lock"; empty with
    // `error` set when the namespace cannot be identified.
    static std::string pathForThisNamespace(std::string& error);

    // Binds the abstract socket socketName and takes the file lock without waiting (the folder is
    // made when missing); false with `error` set, holding neither, when another holder has either
    // or they cannot be taken.
    bool acquire(const std::string& path, std::string& error,
                 const std::string& socketName = kNamespaceSocketName);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int socket_ = -1;
};
