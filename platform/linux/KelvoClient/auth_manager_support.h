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

// The error's description as log lines give it ("GeneralError", "TimedOut: ...").
std::string errorText(const std::exception_ptr& error);

// The case of an AuthError; none for any other error.
std::optional<AuthError::Case> errorCase(const std::exception_ptr& error);

// ERROR lines for a body that did not decode: the decoding failure's own lines, or for any
// other error "OPERATION: error:" with its text and the body (nil when it is no UTF-8).
void logDecodingFailure(const char* operation, const std::exception& error, const QByteArray& body);

}  // namespace KelvoClient
