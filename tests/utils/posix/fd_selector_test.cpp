// labels: asan
#include "utils/posix/fd_selector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <vector>

namespace {

// A selectable over a plain descriptor, not owned.
struct Fd : ISelectable {
  // getFd returns whatever fd holds at the moment; the read and write overrides do nothing, since
  // the tests only check readiness.
  explicit Fd(int f) : fd(f) {}
  int getFd() override { return fd; }
  void write(const std::vector<uint8_t>&) override {}
  void read(std::vector<uint8_t>&) override {}
  void read(uint8_t*, size_t) override {}
  int fd;
};

// A connected pair of stream sockets, closed at the end.
struct Pair {
  // Both ends start at -1 so the destructor closes only ends that were opened, and a test that
  // closes an end itself can set it to -1.
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    if (a >= 0)
      close(a);
    if (b >= 0)
      close(b);
  }
  void send(int fd) { ASSERT_EQ(1, ::write(fd, "x", 1)); }
};

// A duplicate of fd at a number above the select() limit, or -1 when the process may not have it.
int highDescriptor(int fd, int wanted = 1500) {
  rlimit lim{};
  // Gives up when the hard limit cannot reach wanted; otherwise raises the soft limit just past
  // it, e.g. to 1501 for 1500, since dup3 refuses a target number at or above the soft limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max <= static_cast<rlim_t>(wanted))
    return -1;
  if (lim.rlim_cur <= static_cast<rlim_t>(wanted)) {
    lim.rlim_cur = wanted + 1;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return -1;
  }
  // dup3 puts the copy at exactly wanted and returns -1 on failure, which the callers treat as a
  // reason to skip.
  return dup3(fd, wanted, O_CLOEXEC);
}

timeval zero() { return timeval{0, 0}; }

TEST(FDSelector, MembershipIsByDescriptor) {
  Pair p;
  Fd x(p.a), sameFd(p.a), y(p.b);
  FDSelector sel;
  EXPECT_TRUE(sel.addRead(&x));
  // sameFd is a distinct object with the same descriptor, so it is refused as a duplicate yet can
  // remove x's entry; the read and write sets are kept apart, so x can still join the write set.
  EXPECT_FALSE(sel.addRead(&sameFd));
  EXPECT_TRUE(sel.addRead(&y));
  EXPECT_TRUE(sel.addWrite(&x));
  EXPECT_TRUE(sel.removeRead(&sameFd));
  EXPECT_FALSE(sel.removeRead(&x));
  EXPECT_TRUE(sel.removeWrite(&x));
  EXPECT_FALSE(sel.removeWrite(&x));

  // A member whose descriptor changed since it was added is still found.
  Fd moving(p.a);
  EXPECT_TRUE(sel.addRead(&moving));
  moving.fd = -1;
  EXPECT_TRUE(sel.removeRead(&moving));
}

TEST(FDSelector, EmptySetsDoNotWait) {
  FDSelector sel;
  EXPECT_FALSE(sel.select(nullptr));
  // The list starts non-empty to show that getReadReady clears it before filling it.
  std::list<ISelectable*> out = {nullptr};
  EXPECT_EQ(0u, sel.getReadReady(out));
  EXPECT_TRUE(out.empty());
}

TEST(FDSelector, ReportsReadyMembersInDescriptorOrder) {
  Pair p, q;
  Fd pa(p.a), qa(q.a), pb(p.b);
  FDSelector sel;
  sel.addRead(&qa);
  sel.addRead(&pa);
  timeval t = zero();
  // Neither pair has data yet, so a zero-timeout select finds nothing ready.
  EXPECT_FALSE(sel.select(&t));
  std::list<ISelectable*> out;
  EXPECT_EQ(0u, sel.getReadReady(out));

  p.send(p.b);
  q.send(q.b);
  // pb is an idle connected end, so it is write-ready as soon as it joins the write set.
  sel.addWrite(&pb);
  t = zero();
  EXPECT_TRUE(sel.select(&t));
  EXPECT_EQ(2u, sel.getReadReady(out));
  std::list<ISelectable*> expected = {&pa, &qa};
  // The output follows descriptor number, not insertion order: qa was added first but comes second
  // when its number is higher.
  if (q.a < p.a)
    expected.reverse();
  EXPECT_EQ(expected, out);
  EXPECT_EQ(1u, sel.getWriteReady(out));
  EXPECT_EQ(std::list<ISelectable*>{&pb}, out);
}

TEST(FDSelector, DescriptorsBeyondTheSelectLimitAreNeverWaitedOn) {
  Pair p;
  const int high = highDescriptor(p.a);
  if (high < 0)
    GTEST_SKIP() << "descriptor 1500 not available under this process's file limit";
  Fd h(high), low(p.a);
  p.send(p.b);
  FDSelector sel;
  sel.addRead(&h);
  timeval t = zero();
  // h is a duplicate of p.a, so data is waiting on its socket, yet select returns false because h
  // is above the select() limit and is not waited on; adding low, the same socket at a small
  // number, makes it ready.
  EXPECT_FALSE(sel.select(&t));
  sel.addRead(&low);
  t = zero();
  EXPECT_TRUE(sel.select(&t));
  std::list<ISelectable*> out;
  EXPECT_EQ(1u, sel.getReadReady(out));
  EXPECT_EQ(std::list<ISelectable*>{&low}, out);
  close(high);
}

TEST(FDFastSelect, WaitsOnOneReaderAndOneWriter) {
  Pair p;
  Fd reader(p.a), writer(p.b);
  for (bool usePoll : {false, true}) {
    FDFastSelect fs;
    fs.reader = &reader;
    fs.writer = &writer;
    fs.usePoll = usePoll;
    timeval t = zero();
    // A connected socket with nothing queued is writable at once, so select succeeds on the writer
    // alone; the loop repeats every check with select() and then with poll().
    EXPECT_TRUE(fs.select(&t)) << usePoll;
    EXPECT_FALSE(fs.isReadReady());
    EXPECT_TRUE(fs.isWriteReady());
    EXPECT_FALSE(fs.error);

    fs.writer = nullptr;
    t = zero();
    EXPECT_FALSE(fs.select(&t)) << usePoll;
    EXPECT_FALSE(fs.isReadReady());
    EXPECT_FALSE(fs.error);

    p.send(p.b);
    t = {1, 0};
    EXPECT_TRUE(fs.select(&t)) << usePoll;
    EXPECT_TRUE(fs.isReadReady());
    char c;
    // Draining the byte leaves the pair empty for the next pass of the loop.
    ASSERT_EQ(1, ::read(p.a, &c, 1));
  }
}

TEST(FDFastSelect, BadDescriptorsAndNothingToWaitOn) {
  Fd invalid(-1);
  FDFastSelect fs;
  fs.reader = &invalid;
  timeval t = zero();
  EXPECT_FALSE(fs.select(&t));
  // A descriptor of -1 sets error in both modes.
  EXPECT_TRUE(fs.error);
  fs.usePoll = true;
  EXPECT_FALSE(fs.select(&t));
  EXPECT_TRUE(fs.error);

  // A selector with no reader or writer returns false without error, whatever the timeout.
  FDFastSelect none;
  t = {0, 1000};
  EXPECT_FALSE(none.select(&t));
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.poll(nullptr));  // returns at once

  // A descriptor number that is not open: poll reports it invalid.
  Pair p;
  const int closed = dup(p.a);
  close(closed);
  Fd gone(closed);
  FDFastSelect g;
  g.reader = &gone;
  t = zero();
  EXPECT_FALSE(g.poll(&t));
  EXPECT_TRUE(g.error);
}

TEST(FDFastSelect, HangUpIsReadable) {
  Pair p;
  Fd reader(p.a);
  // Closing the peer makes p.a see a hang-up, which poll reports as read-ready rather than as an
  // error; p.b is set to -1 so Pair's destructor does not close it a second time.
  close(p.b);
  p.b = -1;
  FDFastSelect fs;
  fs.reader = &reader;
  fs.usePoll = true;
  timeval t = {1, 0};
  EXPECT_TRUE(fs.select(&t));
  EXPECT_TRUE(fs.isReadReady());
  EXPECT_FALSE(fs.error);
}

TEST(FDFastSelect, DescriptorsBeyondTheSelectLimitUsePoll) {
  Pair p;
  const int high = highDescriptor(p.a);
  if (high < 0)
    GTEST_SKIP() << "descriptor 1500 not available under this process's file limit";
  Fd reader(high);
  p.send(p.b);
  FDFastSelect fs;
  fs.reader = &reader;  // usePoll left false: the selector must not touch a select() set with it
  timeval t = {1, 0};
  // The byte already sent makes the high descriptor ready through poll within the one-second
  // limit.
  EXPECT_TRUE(fs.select(&t));
  EXPECT_TRUE(fs.isReadReady());
  EXPECT_FALSE(fs.error);
  close(high);
}

} // namespace
