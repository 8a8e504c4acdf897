// labels: app
// Sign-in errors: the mapping of flow and refresh failures onto the cases, the case names, and
// the transport error carried unchanged.
#include "auth_error.h"

#include <gtest/gtest.h>

#include <QJsonObject>

using namespace KelvoClient;
using Case = AuthError::Case;
using Domain = OAuthFailure::Domain;

namespace {
// Builds a failure with the HTTP status and decoded error body absent unless given, so each table
// row states only the fields its case depends on.
OAuthFailure failure(Domain domain, int code, std::optional<int> status = std::nullopt,
                     std::optional<QJsonObject> response = std::nullopt) {
    OAuthFailure f;
    f.domain = domain;
    f.code = code;
    f.httpStatus = status;
    f.errorResponse = response;
    return f;
}
}  // namespace

// The case depends on domain and status together. With status 402, the token-endpoint domain gives
// SignInRefused, but another domain gives GeneralError. Statuses 400 and 401, or no status, give
// GeneralError. In the general domain, cancel and network codes have their own cases, and any
// other code such as -2 falls to GeneralError.
TEST(AuthError, SignInFailuresMapToTheirCases) {
    const QJsonObject oauth{{"error", "access_denied"}};
    const struct {
        const char* name;
        OAuthFailure f;
        Case expected;
    } cases[] = {
        {"user closed the page", failure(Domain::general, OAuthFailure::kUserCanceled), Case::UserCanceledLogin},
        {"network error", failure(Domain::general, OAuthFailure::kNetworkError), Case::SignInRefused},
        {"other flow code", failure(Domain::general, -2), Case::GeneralError},
        {"token endpoint 402", failure(Domain::tokenEndpoint, -10, 402, oauth), Case::SignInRefused},
        {"token endpoint 400", failure(Domain::tokenEndpoint, -10, 400, oauth), Case::GeneralError},
        {"token endpoint 401", failure(Domain::tokenEndpoint, -10, 401, oauth), Case::GeneralError},
        {"token endpoint, no status", failure(Domain::tokenEndpoint, -10), Case::GeneralError},
        {"402 of another domain", failure(Domain::other, 402, 402), Case::GeneralError},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the row's name, since all rows share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(signInError(c.f).caseName(), AuthError::caseName(c.expected));
    }
}

// Any 400 with a decoded body becomes AuthorizationRevoked, even outside the token-endpoint
// domain. The flag reports whether the body's error was something other than invalid_grant,
// including a missing error member. A 400 without a body, a 401, or no status gives GeneralError
// with the flag false.
TEST(AuthError, RefreshFailuresMapToTheirCases) {
    const struct {
        const char* name;
        OAuthFailure f;
        Case expected;
        bool unexpected;
    } cases[] = {
        {"invalid_grant", failure(Domain::tokenEndpoint, -10, 400, QJsonObject{{"error", "invalid_grant"}}),
         Case::AuthorizationRevoked, false},
        {"other OAuth error", failure(Domain::tokenEndpoint, -10, 400, QJsonObject{{"error", "invalid_client"}}),
         Case::AuthorizationRevoked, true},
        {"error member missing", failure(Domain::other, -10, 400, QJsonObject{}), Case::AuthorizationRevoked, true},
        {"400 without a decoded body", failure(Domain::tokenEndpoint, -10, 400), Case::GeneralError, false},
        {"401", failure(Domain::tokenEndpoint, -10, 401, QJsonObject{{"error", "invalid_grant"}}),
         Case::GeneralError, false},
        {"no HTTP status", failure(Domain::general, OAuthFailure::kNetworkError), Case::GeneralError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with the opposite of the expected value, so the check below passes only if
        // refreshError writes the flag on every row.
        bool unexpected = !c.unexpected;
        EXPECT_STREQ(refreshError(c.f, &unexpected).caseName(), AuthError::caseName(c.expected));
        EXPECT_EQ(unexpected, c.unexpected);
    }
}

// what() is the case name itself. A case-only error carries no transport error.
TEST(AuthError, CaseNamesAndTransportErrorPassThrough) {
    EXPECT_STREQ(AuthError(Case::GeneralError).what(), "GeneralError");
    EXPECT_STREQ(AuthError(Case::AuthorizationRevoked).what(), "AuthorizationRevoked");
    EXPECT_STREQ(AuthError(Case::UserCanceledLogin).what(), "UserCanceledLogin");
    EXPECT_STREQ(AuthError(Case::SignInRefused).what(), "SignInRefused");
    EXPECT_STREQ(AuthError(Case::NotSupported).what(), "NotSupported");
    EXPECT_FALSE(AuthError(Case::GeneralError).underlying().has_value());

    // The timed-out kind and its message must come back through underlying() exactly as given.
    const AuthError e = AuthError::networkFailure(HttpsError(HttpsError::Kind::TimedOut, "no answer"));
    EXPECT_EQ(e.which(), Case::networkFailure);
    ASSERT_TRUE(e.underlying().has_value());
    EXPECT_EQ(e.underlying()->kind(), HttpsError::Kind::TimedOut);
    EXPECT_EQ(e.underlying()->message(), "no answer");
}
