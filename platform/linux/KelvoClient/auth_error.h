// The sign-in side's error, and the mapping of OAuth flow and refresh failures onto its cases.
// Transport failures of the account-service requests are not AuthErrors: they pass on as the
// HTTPS layer's HttpsError, unchanged.
#pragma once

#include "linux/https_client.h"

#include <QJsonObject>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace KelvoClient {

class AuthError : public std::runtime_error {
public:
    enum class Case {
        networkFailure,  // carries the transport error; raised by nothing
        AuthorizationRevoked,
        AuthorizationRefreshRequired,  // raised by nothing
        AuthorizationRefreshSuccess,   // raised by nothing
        UserCanceledLogin,
        GeneralError,
        NotSupported,  // raised by nothing
        SignInRefused,
    };

    explicit AuthError(Case which);  // networkFailure is made with networkFailure()
    static AuthError networkFailure(HttpsError underlying);

    Case which() const { return case_; }
    // The case name, which is also what() and what log lines print ("GeneralError").
    const char* caseName() const { return caseName(case_); }
    static const char* caseName(Case which);
    // The transport error of networkFailure.
    const std::optional<HttpsError>& underlying() const { return underlying_; }

private:
    AuthError(Case which, std::optional<HttpsError> underlying);
    Case case_;
    std::optional<HttpsError> underlying_;
};

// A sign-in step or download whose outcome was dropped because a sign-out (or a new sign-in)
// started in between: nothing of it was stored or acted on.
class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled() : std::runtime_error("Cancelled") {}
};

bool isCancelled(const std::exception_ptr& error);

// A failure of our OAuth client's authorisation flow, code exchange or refresh, in the terms
// the sign-in mapping needs: the flow's own codes, or the token endpoint's OAuth error answer.
struct OAuthFailure {
    enum class Domain {
        general,        // the flow's own failures, by code
        tokenEndpoint,  // the token endpoint answered with an OAuth error response
        other,
    };
    static constexpr int kUserCanceled = -3;  // the user closed the sign-in page
    static constexpr int kNetworkError = -5;  // a transport failure during the flow

    Domain domain = Domain::other;
    int code = 0;
    std::optional<int> httpStatus;            // the token endpoint's HTTP status
    std::optional<QJsonObject> errorResponse;  // its decoded OAuth error body
    QString description;
};

// Sign-in completion: -3 → UserCanceledLogin; -5 → SignInRefused; a token-endpoint answer
// with HTTP 402 → SignInRefused; everything else → GeneralError.
AuthError signInError(const OAuthFailure& failure);

// Refresh: HTTP 400 with a decoded error response → AuthorizationRevoked, whatever its "error"
// says (`unexpectedOAuthError` is set when it is not "invalid_grant"); anything else →
// GeneralError.
AuthError refreshError(const OAuthFailure& failure, bool* unexpectedOAuthError = nullptr);

}  // namespace KelvoClient
