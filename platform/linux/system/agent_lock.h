// One agent per network namespace: an exclusive lock on a file in the runtime folder named for
// the namespace, held for the life of the process.
#pragma once

#include <string>

class AgentLock {
public:
    AgentLock() = default;
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    // "<runtime folder>agent-net-<inode of this process's network namespace>.lock"; empty with
    // `error` set when the namespace cannot be identified.
    static std::string pathForThisNamespace(std::string& error);

    // Takes the lock without waiting (the folder is made when missing); false with `error` set
    // when another holder has it or the file cannot be opened.
    bool acquire(const std::string& path, std::string& error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
