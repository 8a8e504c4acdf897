// Abstract interfaces of anything that can be waited on, read and written, and of stream sockets.
// Socket failures (and address parse failures) are reported as ISocket::Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/exception.h"

class ISelectable {
public:
  virtual ~ISelectable() = default;
  virtual int getFd() = 0;
  virtual void write(const std::vector<uint8_t>& data) = 0;
  virtual void read(std::vector<uint8_t>& data) = 0;
  virtual void read(uint8_t* buf, size_t len) = 0;
};

class ISocket : public ISelectable {
public:
  T_EXCEPTION_CLASS(Exception);

  // The closed-connection case; a kind of socket error.
  T_EXCEPTION_CLASS_BASE(ClosedException, Exception);

  virtual bool bind(uint16_t& port) = 0;
  virtual bool listen() const = 0;
  virtual ISocket* accept() const = 0;
  virtual bool connect(std::string ip, uint16_t port) = 0;
  virtual int send(const std::vector<uint8_t>& data) const = 0;
  virtual int send(const uint8_t* data, size_t len) const = 0;
  virtual int recv(std::vector<uint8_t>& data) const = 0;
  virtual int recv(uint8_t* buf, size_t len) const = 0;
  virtual void write(const uint8_t* data, size_t len) = 0;
  virtual bool setNonBlocking() = 0;
  virtual bool setKeepAlive() = 0;
  virtual bool setWaitAll() = 0;
  virtual bool isValid() const = 0;
  virtual void close() = 0;
  virtual std::string sourceAddrToString() = 0;
  virtual bool bind(const std::string& ip, uint16_t& port) = 0;

  using ISelectable::read;
  using ISelectable::write;
};
