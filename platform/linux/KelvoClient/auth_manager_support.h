// Helpers of the sign-in manager's units: errors as exception pointers, their log text, and the
// log lines of a document that did not decode.
#pragma once

#include <QByteArray>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "auth_error.h"

namespace KelvoClient {

inline std::exception_ptr authError(AuthError::Case which) { return std::make_exception_ptr(AuthError(which)); }

// An account-service answer with a status the request does not accept: GeneralError to its
// callers and log lines, with the status kept.
class UnexpectedStatus : public AuthError {
public:
    explicit UnexpectedStatus(int status) : AuthError(AuthError::Case::GeneralError), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// True for a request that got no answer to go by: no connection, a time-out, a failed TLS
// handshake, or a server error (HTTP 5xx). A refusal (4xx, a redirect) or a document that did not
// decode is an answer.
bool gotNoAnswer(const std::exception_ptr& error);

// The error's description as log lines give it ("GeneralError", "TimedOut: ...").
std::string errorText(const std::exception_ptr& error);

// The case of an AuthError; none for any other error.
std::optional<AuthError::Case> errorCase(const std::exception_ptr& error);

// ERROR lines for a body that did not decode: the decoding failure's own lines, or for any
// other error "OPERATION: error:" with its text and the body (nil when it is no UTF-8).
void logDecodingFailure(const char* operation, const std::exception& error, const QByteArray& body);

}  // namespace KelvoClient
