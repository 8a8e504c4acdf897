/*
 * Tests TCPSocket over loopback. A Connection helper builds a listener, a client and the accepted
 * server socket, in that order. The tests check data transfer, peer addresses, close handling,
 * non-blocking accept and connect, socket options and adopted descriptors against the system's own
 * view through fcntl, getsockname and getsockopt. Failures surface as ISocket::Exception, whose
 * message socketError returns.
 */
#include "utils/posix/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs f and returns the text of the ISocket::Exception it throws, or a marker string when none is
// thrown, so a test can compare messages with EXPECT_EQ.
std::string socketError(const std::function<void()>& f) {
  try {
    f();
  } catch (const ISocket::Exception& e) {
    return e.what();
  }
  return "<no ISocket::Exception>";
}

// A listener on 127.0.0.1 with a system-chosen port, and one accepted connection.
struct Connection {
  TCPSocket listener;
  uint16_t port = 0;
  TCPSocket client;
  std::unique_ptr<ISocket> server;

  // bind fills port with the system's choice, so connect must follow bind; accept returns a new
  // ISocket, which server then owns.
  Connection() {
    EXPECT_TRUE(listener.bind(std::string("127.0.0.1"), port));
    EXPECT_TRUE(listener.listen());
    EXPECT_TRUE(client.connect("127.0.0.1", port));
    server.reset(listener.accept());
    EXPECT_NE(nullptr, server);
  }
};

TEST(TCPSocket, BindToPortZeroGivesTheChosenPort) {
  TCPSocket s;
  EXPECT_TRUE(s.isValid());
  EXPECT_TRUE(closeOnExec(s.getFd()));
  uint16_t port = 0;
  EXPECT_TRUE(s.bind(port));
  EXPECT_NE(0, port);
  const auto addr = s.getAddr();
  EXPECT_EQ(AF_INET, addr->sin_family);
  EXPECT_EQ(htons(port), addr->sin_port);
  // bind without an address listens on every interface, shown by INADDR_ANY.
  EXPECT_EQ(htonl(INADDR_ANY), addr->sin_addr.s_addr);
  EXPECT_TRUE(s.listen());

  // The port is taken by the listener.
  TCPSocket other;
  uint16_t same = port;
  // A second bind on a port already taken throws rather than returning false.
  EXPECT_EQ("Socket Bind", socketError([&] { other.bind(same); }));
}

TEST(TCPSocket, ExchangesDataAndReportsThePeer) {
  Connection c;
  auto* accepted = dynamic_cast<TCPSocket*>(c.server.get());
  ASSERT_NE(nullptr, accepted);
  EXPECT_TRUE(closeOnExec(accepted->getFd()));

  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ASSERT_EQ(0, getsockname(c.client.getFd(), reinterpret_cast<sockaddr*>(&local), &len));
  const auto peer = accepted->getAddr();
  EXPECT_EQ(local.sin_port, peer->sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer->sin_addr.s_addr);
  EXPECT_EQ(local.sin_port, accepted->getAddr()->sin_port);
  // Called twice to show the result is the same on each call.
  EXPECT_EQ("127.0.0.1", accepted->sourceAddrToString());
  EXPECT_EQ("127.0.0.1", accepted->sourceAddrToString());

  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(5, c.client.send(hello));
  // recv appends to what the vector already holds and returns only the count received, e.g. '>'
  // plus five bytes gives six elements and a result of 5.
  std::vector<uint8_t> got = {'>'};
  EXPECT_EQ(5, c.server->recv(got));
  EXPECT_EQ((std::vector<uint8_t>{'>', 'h', 'e', 'l', 'l', 'o'}), got);

  // With wait-all, one receive collects the whole count even when it arrives in parts.
  accepted->setWaitAll();
  const uint8_t part1[] = {1, 2, 3}, part2[] = {4, 5};
  EXPECT_EQ(3, c.client.send(part1, sizeof(part1)));
  EXPECT_EQ(2, c.client.send(part2, sizeof(part2)));
  uint8_t buf[5] = {};
  EXPECT_EQ(5, c.server->recv(buf, sizeof(buf)));
  EXPECT_EQ(0, std::memcmp(buf, "\1\2\3\4\5", 5));

  c.server->write(std::vector<uint8_t>{9});
  std::vector<uint8_t> back;
  // read fills an empty vector with the one byte that write sent from the server side.
  c.client.read(back);
  EXPECT_EQ((std::vector<uint8_t>{9}), back);
}

TEST(TCPSocket, PeerCloseReadsAsZeroAndSendsNeverRaiseSigpipe) {
  Connection c;
  c.server->close();
  EXPECT_FALSE(c.server->isValid());
  std::vector<uint8_t> data = {7};
  // recv returns 0 at end of stream and leaves the vector's content unchanged.
  EXPECT_EQ(0, c.client.recv(data));
  EXPECT_EQ((std::vector<uint8_t>{7}), data);

  // Sending into a closed connection fails with the system's text instead of a signal.
  std::string error;
  const std::vector<uint8_t> chunk(1024, 0);
  // Up to 100 sends of 1 KiB: the first sends may be buffered before the peer's reset arrives, so
  // the loop stops at the first throw; whether EPIPE or ECONNRESET is reported depends on when the
  // reset is seen.
  for (int i = 0; i < 100 && error.empty(); ++i) {
    try {
      c.client.send(chunk);
    } catch (const ISocket::Exception& e) {
      error = e.what();
    }
  }
  EXPECT_TRUE(error == std::string("Socket Send : ") + strerror(EPIPE) ||
              error == std::string("Socket Send : ") + strerror(ECONNRESET))
      << error;
}

TEST(TCPSocket, ClosedSocketRefusesUse) {
  TCPSocket s;
  s.close();
  // A second close on an already closed socket does not throw.
  s.close();
  EXPECT_FALSE(s.isValid());
  uint16_t port = 0;
  EXPECT_FALSE(s.bind(port));
  EXPECT_FALSE(s.bind(std::string("127.0.0.1"), port));
  EXPECT_FALSE(s.listen());
  EXPECT_FALSE(s.connect("127.0.0.1", 1));
  // send on a closed socket throws with the system's EBADF text appended, while recv and accept
  // throw their bare messages.
  EXPECT_EQ(std::string("Socket Send : ") + strerror(EBADF), socketError([&] { s.send(std::vector<uint8_t>{1}); }));
  EXPECT_EQ("Socket Recv", socketError([&] {
              std::vector<uint8_t> v;
              s.recv(v);
            }));
  EXPECT_EQ("Socket Accept", socketError([&] { delete s.accept(); }));
}

TEST(TCPSocket, AcceptWithoutPendingClientsOnANonBlockingListener) {
  TCPSocket listener;
  uint16_t port = 0;
  ASSERT_TRUE(listener.bind(std::string("127.0.0.1"), port));
  ASSERT_TRUE(listener.listen());
  EXPECT_TRUE(listener.setNonBlocking());
  EXPECT_FALSE(listener.isBlocking());
  EXPECT_NE(0, fcntl(listener.getFd(), F_GETFL) & O_NONBLOCK);
  // With no client pending, a non-blocking accept returns nullptr instead of blocking or throwing.
  EXPECT_EQ(nullptr, listener.accept());

  // A client that resets before it is accepted does not end the accept loop.
  {
    TCPSocket aborting;
    ASSERT_TRUE(aborting.connect("127.0.0.1", port));
    const linger reset = {1, 0};
    // Linger on with a zero timeout makes the close at the end of this scope send a reset instead
    // of a normal close.
    ASSERT_EQ(0, setsockopt(aborting.getFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
  }
  std::unique_ptr<ISocket> first;
  // The reset connection may already be gone from the queue; accept must not throw, whether it
  // returns nullptr or a socket.
  EXPECT_NO_THROW(first.reset(listener.accept()));
  TCPSocket next;
  ASSERT_TRUE(next.connect("127.0.0.1", port));
  pollfd pending = {listener.getFd(), POLLIN, 0};
  // Waits up to five seconds for the next client to be pending, so the accept that follows does
  // not find the queue empty.
  ASSERT_EQ(1, poll(&pending, 1, 5000));
  std::unique_ptr<ISocket> second;
  ASSERT_NO_THROW(second.reset(listener.accept()));
  EXPECT_NE(nullptr, second);
}

TEST(TCPSocket, ConnectFailures) {
  TCPSocket s;
  // Port 80 on localhost throws; only the message is checked, and it matches the refused case
  // below.
  EXPECT_EQ("Socket Connect", socketError([&] { s.connect("localhost", 80); }));

  // A port nobody listens on: bind one and close it again.
  uint16_t port = 0;
  {
    TCPSocket probe;
    ASSERT_TRUE(probe.bind(std::string("127.0.0.1"), port));
  }
  TCPSocket refused;
  EXPECT_EQ("Socket Connect", socketError([&] { refused.connect("127.0.0.1", port); }));

  // A non-blocking connect counts as connected while it is in progress.
  TCPSocket listener;
  uint16_t lport = 0;
  ASSERT_TRUE(listener.bind(std::string("127.0.0.1"), lport));
  ASSERT_TRUE(listener.listen());
  TCPSocket nb;
  ASSERT_TRUE(nb.setNonBlocking());
  EXPECT_TRUE(nb.connect("127.0.0.1", lport));
}

TEST(TCPSocket, OptionsAndAdoptedDescriptors) {
  TCPSocket s;
  EXPECT_TRUE(s.setKeepAlive());
  int on = 0;
  socklen_t len = sizeof(on);
  ASSERT_EQ(0, getsockopt(s.getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len));
  EXPECT_EQ(1, on);
  // len still holds sizeof(int) from the first call; SO_REUSEADDR is found set although only
  // setKeepAlive was called.
  ASSERT_EQ(0, getsockopt(s.getFd(), SOL_SOCKET, SO_REUSEADDR, &on, &len));
  EXPECT_EQ(1, on);

  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  // A raw socket lacks FD_CLOEXEC until TCPSocket adopts it, which sets the flag on that same
  // descriptor.
  EXPECT_FALSE(closeOnExec(raw));
  TCPSocket adopted(raw);
  EXPECT_EQ(raw, adopted.getFd());
  EXPECT_TRUE(closeOnExec(raw));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4242);
  inet_pton(AF_INET, "10.1.2.3", &addr.sin_addr);
  // setAddr accepts a sockaddr_in or an address string, and sourceAddrToString reflects whichever
  // was set last.
  adopted.setAddr(&addr);
  EXPECT_EQ("10.1.2.3", adopted.sourceAddrToString());
  EXPECT_EQ(htons(4242), adopted.getAddr()->sin_port);
  adopted.setAddr(std::string("192.0.2.1"));
  EXPECT_EQ("192.0.2.1", adopted.sourceAddrToString());
}

} // namespace
