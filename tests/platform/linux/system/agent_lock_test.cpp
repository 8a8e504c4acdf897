// The agent's lock per network namespace.
#include "platform/linux/system/agent_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

TEST(AgentLock, OneHolderPerNamespaceFile) {
    TempDir dir;
    ::setenv("VELMORA_ROOT", dir.path.c_str(), 1);
    std::string error;
    std::string path = AgentLock::pathForThisNamespace(error);
    ::unsetenv("VELMORA_ROOT");
    ASSERT_FALSE(path.empty()) << error;
    EXPECT_EQ(path.rfind(dir.path, 0), 0u);
    EXPECT_NE(path.find("agent-net-"), std::string::npos);
    AgentLock first, second;
    ASSERT_TRUE(first.acquire(path, error)) << error;
    EXPECT_FALSE(second.acquire(path, error));
    EXPECT_NE(error.find("another agent"), std::string::npos) << error;
    first.release();
    EXPECT_TRUE(second.acquire(path, error)) << error;
}

}  // namespace
