// NetworkError and NetworkStatus: plain records of a network request's outcome
// (codes, texts, elapsed time, response headers, remote address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NetworkError {
public:
  NetworkError();
  NetworkError(int httpcode, int httpparameter);
  NetworkError(int code, int netcode, const char* message);
  NetworkError(int code, int httpcode, int netcode, int httpparameter);
  NetworkError(int code, int httpcode, int netcode, int httpparameter, std::string& jsonMessage);
  virtual ~NetworkError();

  // True when code and netcode are both 0; the HTTP fields do not count.
  virtual bool noError() const;
  virtual const std::string& message() const;
  virtual const std::string& jsonMessage() const;
  virtual int code() const;
  virtual int netcode() const;
  virtual int httpcode() const;
  virtual int httpparameter() const;
  // Zeroes the four codes and empties the message; jsonMessage stays.
  virtual void clear();

private:
  int httpcode_ = 0;
  int httpparameter_ = 0;
  int code_ = 0;
  int netcode_ = 0;
  std::string message_;
  std::string jsonMessage_;
};

class NetworkStatus {
public:
  NetworkStatus();
  NetworkStatus(int httpcode, int httpparameter, uint64_t elapsed);
  NetworkStatus(int code, int netcode, const char* message, uint64_t elapsed);
  NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed);
  NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                std::vector<uint8_t>& headers);
  NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                std::vector<uint8_t>& headers, std::string& remoteIp);
  NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                std::vector<uint8_t>& headers, std::string& remoteIp, std::string& jsonMessage);
  virtual ~NetworkStatus();

  // Replaces the embedded error (codes and both texts); the other fields stay.
  NetworkStatus& operator=(const NetworkError& error);

  virtual const NetworkError& error() const;
  // Clears the error's codes and message and the elapsed time; headers, remote IP and jsonMessage stay.
  virtual void clear();
  virtual uint64_t getElapsedTime() const;
  virtual void setElapsedTime(uint64_t elapsed);
  virtual const std::vector<uint8_t>& getHeaders() const;
  virtual void setRemoteIp(std::string& ip);
  virtual const std::string& getRemoteIp() const;

private:
  NetworkError error_;
  uint64_t elapsed_ = 0;
  std::vector<uint8_t> headers_;
  std::string remoteIp_;
};
