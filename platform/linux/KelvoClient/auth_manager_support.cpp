// Helpers of the sign-in manager's units.
#include "auth_manager_support.h"

#include <QStringDecoder>

#include "account_documents.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

// The exception is rethrown to read its what() text. A null pointer gives "nil", and an exception
// not derived from std::exception gives "unknown error".
std::string errorText(const std::exception_ptr& error) {
    if (!error) return "nil";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Only an AuthError carries a case. Null and every other exception give nullopt.
std::optional<AuthError::Case> errorCase(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.which();
    } catch (...) {
        return std::nullopt;
    }
}

// No answer means the server was unreachable or failing: a transport, timeout or TLS HttpsError,
// or an UnexpectedStatus from 500 to 599. A 4xx status, or any other exception, gives false.
// Start-up completion keeps the stored sign-in only when this is true.
bool gotNoAnswer(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HttpsError& e) {
        return e.kind() == HttpsError::Kind::Transport || e.kind() == HttpsError::Kind::TimedOut ||
               e.kind() == HttpsError::Kind::TlsFailure;
    } catch (const UnexpectedStatus& e) {
        return e.status() >= 500 && e.status() <= 599;
    } catch (...) {
        return false;
    }
}

// A DecodingError supplies its own log lines. For any other error, the body is logged when it is
// valid UTF-8 and "nil" is logged otherwise.
void logDecodingFailure(const char* operation, const std::exception& error, const QByteArray& body) {
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error)) {
        for (const QString& line : decoding->logLines()) LogWrapper::LOG4VM_ERROR(line.toStdString());
        return;
    }
    // A stateless decoder makes hasError reflect this body alone.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    LogWrapper::LOG4VM_ERROR(std::string(operation) + ": error:" + error.what() + " Invalid Response: " +
                             (decoder.hasError() ? std::string("nil") : "Optional(\"" + text.toStdString() + "\")"));
}

}  // namespace KelvoClient
