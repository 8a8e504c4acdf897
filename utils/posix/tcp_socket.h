// An IPv4 stream socket over BSD sockets. Descriptors are close-on-exec and sends never raise
// SIGPIPE; every failure is an ISocket::Exception.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/isocket.h"

class TCPSocket : public ISocket {
public:
  // A new socket with SO_REUSEADDR; throws "Socket Init" or "Socket REUSEADDR".
  TCPSocket();
  // Adopts a connected descriptor (an accepted connection).
  explicit TCPSocket(int fd);
  ~TCPSocket() override;
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  // A copy of the bound, connected or accepted peer address.
  std::unique_ptr<sockaddr_in> getAddr() const;
  void setAddr(const sockaddr_in* addr);
  void setAddr(const std::string& ip);

  int getFd() override { return fd_; }
  void write(const std::vector<uint8_t>& data) override;
  void read(std::vector<uint8_t>& data) override;
  void read(uint8_t* buf, size_t len) override;
  // Binds INADDR_ANY:port; port 0 is replaced by the port the system chose.
  bool bind(uint16_t& port) override;
  bool listen() const override;
  // The accepted connection (caller-owned), or null when nothing is waiting to be accepted.
  ISocket* accept() const override;
  // True when connected or (non-blocking) in progress; no name resolution.
  bool connect(std::string ip, uint16_t port) override;
  // One send of the bytes; returns the count sent, which may be less than asked.
  int send(const std::vector<uint8_t>& data) const override;
  int send(const uint8_t* data, size_t len) const override;
  // One receive of up to 4096 bytes appended to data; 0 when the peer has closed.
  int recv(std::vector<uint8_t>& data) const override;
  int recv(uint8_t* buf, size_t len) const override;
  void write(const uint8_t* data, size_t len) override;
  bool setNonBlocking() override;
  bool setKeepAlive() override;
  bool setWaitAll() override;
  bool isValid() const override { return fd_ != -1; }
  void close() override;
  std::string sourceAddrToString() override;
  bool bind(const std::string& ip, uint16_t& port) override;

  bool isBlocking() const { return blocking_; }

private:
  bool bindTo(in_addr_t address, uint16_t& port);

  int fd_ = -1;
  std::unique_ptr<sockaddr_in> addr_;
  bool waitAll_ = false;
  bool blocking_ = true;
};
