// The agent's lock per network namespace.
#include "platform/linux/system/agent_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

// A name of this run's own: other runs share the host's namespace.
std::string socketName() { return "velmora-agent-test-" + std::to_string(::getpid()); }

std::string lockPathUnder(const TempDir& dir) {
    ::setenv("VELMORA_ROOT", dir.path.c_str(), 1);
    std::string error;
    std::string path = AgentLock::pathForThisNamespace(error);
    ::unsetenv("VELMORA_ROOT");
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

TEST(AgentLock, OneHolderPerNamespaceFile) {
    TempDir dir;
    std::string path = lockPathUnder(dir);
    EXPECT_EQ(path.rfind(dir.path, 0), 0u);
    EXPECT_NE(path.find("agent-net-"), std::string::npos);
    std::string error;
    AgentLock first, second;
    ASSERT_TRUE(first.acquire(path, error, socketName())) << error;
    EXPECT_FALSE(second.acquire(path, error, socketName()));
    EXPECT_NE(error.find("another agent"), std::string::npos) << error;
    first.release();
    EXPECT_TRUE(second.acquire(path, error, socketName())) << error;
}

// Another run folder does not make another namespace: the second holder is refused, and the
// first one keeps its lock.
TEST(AgentLock, OneHolderPerNamespaceWhateverTheRunFolder) {
    TempDir one, other;
    std::string error;
    AgentLock first, second;
    ASSERT_TRUE(first.acquire(lockPathUnder(one), error, socketName())) << error;
    EXPECT_FALSE(second.acquire(lockPathUnder(other), error, socketName()));
    EXPECT_NE(error.find("another agent runs in this network namespace"), std::string::npos) << error;
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(first.held());
    first.release();
    EXPECT_TRUE(second.acquire(lockPathUnder(other), error, socketName())) << error;
}

}  // namespace
