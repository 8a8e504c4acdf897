// labels: tsan
#include "utils/exec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

namespace {

TEST(Exec, ShellCommandOutputAndStatus) {
  std::string out = "old";
  // exec runs the text through a shell and returns the raw wait status, so 0 means a clean exit.
  // out is replaced rather than appended to, as the lost "old" shows.
  int status = exec("head -c 600 /dev/zero | tr '\\0' x", out);
  EXPECT_EQ(0, status);
  EXPECT_EQ(std::string(600, 'x'), out);
  status = exec("printf abc; exit 3", out);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 3 is read back with the wait-status macros, and output printed before the exit is
  // kept.
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ("abc", out);
  EXPECT_EQ(0, exec("true"));
  // A null command returns -1.
  EXPECT_EQ(-1, exec(static_cast<const char*>(nullptr), out));
}

TEST(Exec, ArgumentVectorNeedsNoShell) {
  std::string out;
  // Shell syntax in a value stays a literal argument.
  const std::string hostile = "a; echo injected $(id) | cat";
  EXPECT_EQ(0, execArgv({"printf", "%s", hostile}, out));
  EXPECT_EQ(hostile, out);

  EXPECT_EQ(0, execArgv({"head", "-c", "600", "/dev/zero"}, out));
  // Output is kept byte for byte, NUL bytes included.
  EXPECT_EQ(std::string(600, '\0'), out);

  int status = execArgv({"sh", "-c", "exit 7"}, out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  // out is cleared even when the program prints nothing.
  EXPECT_EQ("", out);
}

TEST(Exec, ArgumentVectorFailures) {
  std::string out = "untouched";
  EXPECT_EQ(-1, execArgv(std::vector<std::string>{}, out));
  EXPECT_EQ(-1, execArgv({""}, out));
  EXPECT_EQ(-1, execArgv({"/nonexistent/program-velmora"}, out));
  // All three failures return -1 and leave out untouched.
  EXPECT_EQ("untouched", out);
}

TEST(Exec, ConcurrentSpawnsDoNotShareOutput) {
  std::vector<std::thread> threads;
  // Four threads run ten commands each, and each must read back only its own digit.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        std::string out;
        EXPECT_EQ(0, execArgv({"printf", "%s", std::to_string(t)}, out));
        EXPECT_EQ(std::to_string(t), out);
      }
    });
  for (std::thread& th : threads)
    th.join();
}

} // namespace
