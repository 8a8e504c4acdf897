/*
 * Waits for descriptor readiness with select() or poll(). FDSelector keeps read and write members
 * in maps keyed by descriptor and rebuilds both fd_sets on every select(). getReadReady and
 * getWriteReady then read the marks the kernel left in those sets, so they belong after one
 * select() and before the next. FDFastSelect does the same for one optional reader and one
 * optional writer, puts its results in its flags, and falls back to poll() when a descriptor will
 * not fit an fd_set.
 */
#include "utils/posix/fd_selector.h"

#include <poll.h>

#include <algorithm>
#include <climits>

namespace {

// FD_SET and FD_ISSET are only defined for descriptors in [0, FD_SETSIZE), so every bit operation
// below is guarded by this test.
bool selectable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

} // namespace

bool FDSelector::add(Members& set, ISelectable* s) {
  if (s == nullptr)
    return false;
  // emplace keeps an existing entry, so a second member with an already-present descriptor is
  // refused rather than replacing the first.
  return set.emplace(s->getFd(), s).second;
}

bool FDSelector::remove(Members& set, ISelectable* s) {
  if (s == nullptr)
    return false;
  auto it = set.find(s->getFd());
  if (it == set.end())
    // The member's descriptor may have changed since it was added (closed).
    it = std::find_if(set.begin(), set.end(), [s](const auto& entry) { return entry.second == s; });
  if (it == set.end())
    return false;
  set.erase(it);
  return true;
}

bool FDSelector::addRead(ISelectable* s) { return add(read_, s); }
bool FDSelector::addWrite(ISelectable* s) { return add(write_, s); }
bool FDSelector::removeRead(ISelectable* s) { return remove(read_, s); }
bool FDSelector::removeWrite(ISelectable* s) { return remove(write_, s); }

bool FDSelector::select(timeval* timeout) {
  if (read_.empty() && write_.empty())
    return false;
  // The sets still hold the previous call's results, so they are cleared before being filled
  // again.
  FD_ZERO(&readSet_);
  FD_ZERO(&writeSet_);
  int highest = -1;
  for (const auto& [key, member] : read_) {
    const int fd = member->getFd();
    if (selectable(fd))
      FD_SET(fd, &readSet_);
    // Descriptors left out of the sets still raise highest, which is why nfds is clamped below.
    highest = std::max(highest, fd);
  }
  for (const auto& [key, member] : write_) {
    const int fd = member->getFd();
    if (selectable(fd))
      FD_SET(fd, &writeSet_);
    highest = std::max(highest, fd);
  }
  // The kernel reads and writes nfds bits of each set: never more than the sets hold.
  const int nfds = std::min(highest + 1, static_cast<int>(FD_SETSIZE));
  return ::select(nfds, &readSet_, &writeSet_, nullptr, timeout) != 0;
}

unsigned FDSelector::ready(const Members& set, const fd_set& marks, std::list<ISelectable*>& out) {
  out.clear();
  for (const auto& [key, member] : set) {
    const int fd = member->getFd();
    // The member's current descriptor is tested, not the map key, so a member whose descriptor
    // changed since it was added is judged by its new one.
    if (selectable(fd) && FD_ISSET(fd, &marks))
      out.push_back(member);
  }
  return static_cast<unsigned>(out.size());
}

unsigned FDSelector::getReadReady(std::list<ISelectable*>& out) { return ready(read_, readSet_, out); }

unsigned FDSelector::getWriteReady(std::list<ISelectable*>& out) { return ready(write_, writeSet_, out); }

bool FDFastSelect::select(timeval* timeout) {
  readReady = writeReady = error = false;
  const int readFd = reader ? reader->getFd() : -1;
  const int writeFd = writer ? writer->getFd() : -1;
  // A reader or writer whose descriptor is negative is reported as an error before any wait.
  if ((reader && readFd < 0) || (writer && writeFd < 0)) {
    error = true;
    return false;
  }
  if (usePoll || readFd >= FD_SETSIZE || writeFd >= FD_SETSIZE)
    return poll(timeout);

  fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  if (reader)
    FD_SET(readFd, &readSet);
  if (writer)
    FD_SET(writeFd, &writeSet);
  // The 0 keeps nfds at least 1; for example, readFd 5 with no writer gives nfds 6.
  const int nfds = std::max({readFd, writeFd, 0}) + 1;
  const int rc = ::select(nfds, &readSet, &writeSet, nullptr, timeout);
  if (rc == -1) {
    error = true;
    return false;
  }
  if (rc == 0)
    return false;
  readReady = reader && FD_ISSET(readFd, &readSet);
  writeReady = writer && FD_ISSET(writeFd, &writeSet);
  return true;
}

bool FDFastSelect::poll(timeval* timeout) {
  readReady = writeReady = error = false;
  int ms = -1;
  if (timeout != nullptr) {
    // Whole milliseconds with the sub-millisecond part dropped: tv_sec 2 and tv_usec 500999 give
    // 2500 ms. Negative totals become 0 and very large ones INT_MAX, while a null timeout keeps
    // -1, which waits without limit.
    const long long total = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    ms = static_cast<int>(std::clamp<long long>(total, 0, INT_MAX));
  }
  pollfd fds[2];
  nfds_t count = 0;
  int readIndex = -1, writeIndex = -1;
  if (reader) {
    const int fd = reader->getFd();
    if (fd < 0) {
      error = true;
      return false;
    }
    readIndex = static_cast<int>(count);
    fds[count++] = pollfd{fd, POLLIN, 0};
  }
  if (writer) {
    const int fd = writer->getFd();
    if (fd < 0) {
      error = true;
      return false;
    }
    writeIndex = static_cast<int>(count);
    fds[count++] = pollfd{fd, POLLOUT, 0};
  }
  // With neither reader nor writer it returns at once, without waiting.
  if (count == 0)
    return false;
  const int rc = ::poll(fds, count, ms);
  if (rc == 0)
    return false;
  if (rc == -1) {
    error = true;
    return false;
  }
  if (readIndex >= 0) {
    const short ev = fds[readIndex].revents;
    // Error and hang-up count as readable, so the reader learns of them from its next read.
    if (ev & (POLLIN | POLLERR | POLLHUP))
      readReady = true;
    else if (ev & POLLNVAL)
      error = true;
  }
  if (writeIndex >= 0) {
    const short ev = fds[writeIndex].revents;
    if (ev & POLLOUT)
      writeReady = true;
    else if (ev & POLLNVAL)
      error = true;
  }
  return !error;
}
