/*
 * Implements two plain records of a network request's outcome. NetworkError keeps an HTTP code and
 * parameter, a general code, a network code, a message and a JSON text. NetworkStatus wraps one
 * NetworkError with the elapsed time, response headers and remote address. Each NetworkStatus
 * constructor forwards its code arguments to the NetworkError constructor of the same shape, so
 * any field a constructor does not take keeps its zero or empty default. No method checks or
 * converts the values it stores.
 */
#include "utils/network_status.h"

NetworkError::NetworkError() {}

NetworkError::NetworkError(int httpcode, int httpparameter) : httpcode_(httpcode), httpparameter_(httpparameter) {}

// A null message is stored as an empty string, because building a std::string from a null pointer
// is undefined.
NetworkError::NetworkError(int code, int netcode, const char* message)
    : code_(code), netcode_(netcode), message_(message ? message : "") {}

NetworkError::NetworkError(int code, int httpcode, int netcode, int httpparameter)
    : httpcode_(httpcode), httpparameter_(httpparameter), code_(code), netcode_(netcode) {}

NetworkError::NetworkError(int code, int httpcode, int netcode, int httpparameter, std::string& jsonMessage)
    : httpcode_(httpcode), httpparameter_(httpparameter), code_(code), netcode_(netcode), jsonMessage_(jsonMessage) {}

NetworkError::~NetworkError() {}

// Example: NetworkError(404, 0) sets only httpcode_ and httpparameter_, so noError() is still
// true.
bool NetworkError::noError() const { return code_ == 0 && netcode_ == 0; }
const std::string& NetworkError::message() const { return message_; }
const std::string& NetworkError::jsonMessage() const { return jsonMessage_; }
int NetworkError::code() const { return code_; }
int NetworkError::netcode() const { return netcode_; }
int NetworkError::httpcode() const { return httpcode_; }
int NetworkError::httpparameter() const { return httpparameter_; }

void NetworkError::clear() {
  httpcode_ = 0;
  httpparameter_ = 0;
  code_ = 0;
  netcode_ = 0;
  message_.clear();
}

NetworkStatus::NetworkStatus() {}

// Only the HTTP fields of the error are filled, so error().noError() is true for any HTTP code
// given here.
NetworkStatus::NetworkStatus(int httpcode, int httpparameter, uint64_t elapsed)
    : error_(httpcode, httpparameter), elapsed_(elapsed) {}

NetworkStatus::NetworkStatus(int code, int netcode, const char* message, uint64_t elapsed)
    : error_(code, netcode, message), elapsed_(elapsed) {}

NetworkStatus::NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed)
    : error_(code, httpcode, netcode, httpparameter), elapsed_(elapsed) {}

NetworkStatus::NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                             std::vector<uint8_t>& headers)
    : error_(code, httpcode, netcode, httpparameter), elapsed_(elapsed), headers_(headers) {}

NetworkStatus::NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                             std::vector<uint8_t>& headers, std::string& remoteIp)
    : error_(code, httpcode, netcode, httpparameter), elapsed_(elapsed), headers_(headers), remoteIp_(remoteIp) {}

// This is the only form that fills the error's jsonMessage; the shorter forms leave it empty.
NetworkStatus::NetworkStatus(int code, int httpcode, int netcode, int httpparameter, uint64_t elapsed,
                             std::vector<uint8_t>& headers, std::string& remoteIp, std::string& jsonMessage)
    : error_(code, httpcode, netcode, httpparameter, jsonMessage), elapsed_(elapsed), headers_(headers),
      remoteIp_(remoteIp) {}

NetworkStatus::~NetworkStatus() {}

NetworkStatus& NetworkStatus::operator=(const NetworkError& error) {
  error_ = error;
  return *this;
}

const NetworkError& NetworkStatus::error() const { return error_; }

void NetworkStatus::clear() {
  error_.clear();
  elapsed_ = 0;
}

uint64_t NetworkStatus::getElapsedTime() const { return elapsed_; }
void NetworkStatus::setElapsedTime(uint64_t elapsed) { elapsed_ = elapsed; }
const std::vector<uint8_t>& NetworkStatus::getHeaders() const { return headers_; }
// Copies ip into remoteIp_; the caller's string is only read, despite the non-const reference.
void NetworkStatus::setRemoteIp(std::string& ip) { remoteIp_ = ip; }
const std::string& NetworkStatus::getRemoteIp() const { return remoteIp_; }
