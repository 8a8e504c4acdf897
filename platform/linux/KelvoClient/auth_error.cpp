// Sign-in error cases and the mapping of flow and refresh failures.
#include "auth_error.h"

#include <utility>

namespace KelvoClient {

// Delegates to the private constructor with no underlying error, so only networkFailure() ever
// makes an AuthError that carries one.
AuthError::AuthError(Case which) : AuthError(which, std::nullopt) {}

// what() is set to the case name, so logging e.what() prints the same text as caseName(), for
// example "SignInRefused".
AuthError::AuthError(Case which, std::optional<HttpsError> underlying)
    : std::runtime_error(caseName(which)), case_(which), underlying_(std::move(underlying)) {}

// A null pointer means success and gives false. Rethrowing is how the exception's type is tested.
// Any other type, an AuthError included, also gives false.
bool isCancelled(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

AuthError AuthError::networkFailure(HttpsError underlying) {
    return AuthError(Case::networkFailure, std::move(underlying));
}

// The switch names every enumerator. The trailing return only serves a value outside them, such as
// one made by a cast.
const char* AuthError::caseName(Case which) {
    switch (which) {
    case Case::networkFailure: return "networkFailure";
    case Case::AuthorizationRevoked: return "AuthorizationRevoked";
    case Case::AuthorizationRefreshRequired: return "AuthorizationRefreshRequired";
    case Case::AuthorizationRefreshSuccess: return "AuthorizationRefreshSuccess";
    case Case::UserCanceledLogin: return "UserCanceledLogin";
    case Case::GeneralError: return "GeneralError";
    case Case::NotSupported: return "NotSupported";
    case Case::SignInRefused: return "SignInRefused";
    }
    return "GeneralError";
}

// Traced: domain general with code -3 gives UserCanceledLogin. Domain tokenEndpoint with
// httpStatus 402 gives SignInRefused. A tokenEndpoint failure with no httpStatus compares an empty
// optional with 402, which is false, so it gives GeneralError. Domain other leaves the switch and
// gives GeneralError.
AuthError signInError(const OAuthFailure& failure) {
    switch (failure.domain) {
    case OAuthFailure::Domain::general:
        if (failure.code == OAuthFailure::kUserCanceled) return AuthError(AuthError::Case::UserCanceledLogin);
        if (failure.code == OAuthFailure::kNetworkError) return AuthError(AuthError::Case::SignInRefused);
        return AuthError(AuthError::Case::GeneralError);
    case OAuthFailure::Domain::tokenEndpoint:
        if (failure.httpStatus == 402) return AuthError(AuthError::Case::SignInRefused);
        return AuthError(AuthError::Case::GeneralError);
    case OAuthFailure::Domain::other:
        break;
    }
    return AuthError(AuthError::Case::GeneralError);
}

AuthError refreshError(const OAuthFailure& failure, bool* unexpectedOAuthError) {
    // The flag is reset first, so a caller reads false on every path that returns GeneralError.
    if (unexpectedOAuthError) *unexpectedOAuthError = false;
    // An empty httpStatus compares unequal to 400, so it also ends as GeneralError.
    if (failure.httpStatus != 400 || !failure.errorResponse) return AuthError(AuthError::Case::GeneralError);
    const QJsonValue error = failure.errorResponse->value(QStringLiteral("error"));
    // {"error":"invalid_grant"} leaves the flag false. {"error":"invalid_client"}, a non-string
    // value or a missing key sets it true. The case returned is AuthorizationRevoked in every one
    // of these.
    if (unexpectedOAuthError) *unexpectedOAuthError = !(error.isString() && error.toString() == u"invalid_grant");
    return AuthError(AuthError::Case::AuthorizationRevoked);
}

}  // namespace KelvoClient
