/*
 * Runs an external program and collects its standard output into a string. It does this either
 * through the shell with popen, or directly with posix_spawnp and a pipe whose write end becomes
 * the child's standard output. Both forms return the raw wait status, and -1 when the child never
 * started. The one-argument overloads take the same path and discard the text.
 */
#include "utils/exec.h"

#include "utils/log_source.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static LogSource logger("utils_exec", nullptr);

namespace {

constexpr size_t kChunk = 255;

// Stops at end of file or on a read error other than EINTR. An interrupted read simply tries
// again, so a signal cannot cut the output short.
void readAll(int fd, std::string& output) {
  char buffer[kChunk];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
      output.append(buffer, static_cast<size_t>(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;
  }
}

} // namespace

int exec(const char* command, std::string& output) {
  if (command == nullptr)
    return -1;
  // "e": the parent's end is close-on-exec, so other children never inherit it.
  FILE* pipe = ::popen(command, "re");
  if (pipe == nullptr)
    return -1;
  // Cleared only after popen succeeded, so a failed start leaves the caller's text as it was.
  output.clear();
  char buffer[kChunk];
  size_t got;
  // fread returns 0 both at the end of output and on a read error. Either one ends the loop, and
  // pclose then waits for the shell.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  return ::pclose(pipe);
}

int exec(const char* command) {
  std::string discarded;
  return exec(command, discarded);
}

int execArgv(const std::vector<std::string>& args, std::string& output) {
  if (args.empty() || args[0].empty())
    return -1;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  output.clear();
  // Reading everything before waitpid keeps a child that writes more than the pipe holds from
  // blocking forever. Closing the parent's write end first is what lets readAll see end of file.
  readAll(fds[0], output);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}

int execArgv(const std::vector<std::string>& args) {
  std::string discarded;
  return execArgv(args, discarded);
}
