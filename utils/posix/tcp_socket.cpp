/*
 * Wraps an IPv4 TCP descriptor for creating, binding, listening, accepting, connecting and moving
 * bytes. Failing system calls become ISocket::Exception except where a case below returns instead.
 * addr_ holds one address whose meaning follows the last call: the bound local address after bind,
 * and the peer after connect or accept. The descriptor is owned by the object and closed by the
 * destructor or by close(), which sets it to -1 so that later calls see an invalid socket.
 */
#include "utils/posix/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kListenBacklog = 15;
constexpr size_t kRecvChunk = 4096;

// An adopted descriptor was made elsewhere, so close-on-exec is added here while its other
// descriptor flags are kept.
void setCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags != -1)
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

TCPSocket::TCPSocket() : addr_(std::make_unique<sockaddr_in>()) {
  // SOCK_CLOEXEC sets close-on-exec at creation, leaving no gap before a separate fcntl.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ == -1)
    T_THROW(ISocket::Exception, "Socket Init");
  const int on = 1;
  // The new descriptor is closed here because a constructor that throws never runs the destructor.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    ::close(fd_);
    fd_ = -1;
    T_THROW(ISocket::Exception, "Socket REUSEADDR");
  }
}

TCPSocket::TCPSocket(int fd) : fd_(fd), addr_(std::make_unique<sockaddr_in>()) {
  if (fd_ >= 0)
    setCloseOnExec(fd_);
}

TCPSocket::~TCPSocket() {
  if (fd_ != -1)
    ::close(fd_);
}

std::unique_ptr<sockaddr_in> TCPSocket::getAddr() const { return std::make_unique<sockaddr_in>(*addr_); }

void TCPSocket::setAddr(const sockaddr_in* addr) {
  if (addr != nullptr)
    std::memcpy(addr_.get(), addr, sizeof(sockaddr_in));
}

void TCPSocket::setAddr(const std::string& ip) { addr_->sin_addr.s_addr = inet_addr(ip.c_str()); }

void TCPSocket::write(const std::vector<uint8_t>& data) { send(data); }

void TCPSocket::read(std::vector<uint8_t>& data) { recv(data); }

void TCPSocket::read(uint8_t* buf, size_t len) { recv(buf, len); }

void TCPSocket::write(const uint8_t* data, size_t len) { send(data, len); }

bool TCPSocket::bindTo(in_addr_t address, uint16_t& port) {
  if (fd_ == -1)
    return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    T_THROW(ISocket::Exception, "Socket Bind");
  socklen_t len = sizeof(sockaddr_in);
  // getsockname reports what was actually bound. A requested port 0 therefore comes back as the
  // port the system picked, for example 40000, converted to host order for the caller.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(addr_.get()), &len) != 0)
    T_THROW(ISocket::Exception, "Socket Bind");
  port = ntohs(addr_->sin_port);
  return true;
}

bool TCPSocket::bind(uint16_t& port) { return bindTo(htonl(INADDR_ANY), port); }

bool TCPSocket::bind(const std::string& ip, uint16_t& port) { return bindTo(inet_addr(ip.c_str()), port); }

bool TCPSocket::listen() const {
  if (fd_ == -1)
    return false;
  if (::listen(fd_, kListenBacklog) != 0)
    T_THROW(ISocket::Exception, "Socket Listen");
  return true;
}

ISocket* TCPSocket::accept() const {
  socklen_t len = sizeof(sockaddr_in);
  // The listener's addr_ receives the client's address, which is then copied into the accepted
  // socket.
  const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(addr_.get()), &len, SOCK_CLOEXEC);
  if (fd == -1) {
    // Nothing waiting, or a client that went away before we took it: not a listener failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO || errno == EINTR)
      return nullptr;
    T_THROW(ISocket::Exception, "Socket Accept");
  }
  auto* accepted = new TCPSocket(fd);
  accepted->setAddr(addr_.get());
  return accepted;
}

bool TCPSocket::connect(std::string ip, uint16_t port) {
  if (fd_ == -1)
    return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1)
    T_THROW(ISocket::Exception, "Socket Connect");
  *addr_ = peer;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0)
    return true;
  if (errno == EISCONN || errno == EINPROGRESS)
    return true;
  T_THROW(ISocket::Exception, "Socket Connect");
}

int TCPSocket::send(const std::vector<uint8_t>& data) const { return send(data.data(), data.size()); }

int TCPSocket::send(const uint8_t* data, size_t len) const {
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, thrown below, instead of a
  // signal.
  const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
  if (n == -1) {
    // errno is saved at once so that nothing on the throw path can change it before it is
    // formatted.
    const int error = errno;
    T_THROW(ISocket::Exception, "Socket Send : %s", strerror(error));
  }
  return static_cast<int>(n);
}

int TCPSocket::recv(std::vector<uint8_t>& data) const {
  uint8_t buf[kRecvChunk + 1] = {};
  const ssize_t n = ::recv(fd_, buf, kRecvChunk, 0);
  if (n == -1)
    T_THROW(ISocket::Exception, "Socket Recv");
  // A return of 0 appends nothing and leaves data as it was.
  data.insert(data.end(), buf, buf + n);
  return static_cast<int>(n);
}

int TCPSocket::recv(uint8_t* buf, size_t len) const {
  // After setWaitAll() this blocks until len bytes arrive, unless the peer closes or a signal or
  // error cuts it short.
  const ssize_t n = ::recv(fd_, buf, len, waitAll_ ? MSG_WAITALL : 0);
  if (n == -1)
    T_THROW(ISocket::Exception, "Socket Recv");
  return static_cast<int>(n);
}

bool TCPSocket::setNonBlocking() {
  // The existing status flags are kept, and only O_NONBLOCK is added.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags == -1 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == -1)
    return false;
  blocking_ = false;
  return true;
}

bool TCPSocket::setKeepAlive() {
  const int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
    T_THROW(ISocket::Exception, "Socket KeepAlive");
  return true;
}

bool TCPSocket::setWaitAll() {
  waitAll_ = true;
  return true;
}

void TCPSocket::close() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string TCPSocket::sourceAddrToString() {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr_->sin_addr, buf, sizeof(buf));
  return buf;
}
