// Our OAuth 2.0 client: a token endpoint's answer and the user's authorisation state, which is
// kept in the secret store as a JSON record of ours.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

#include "linux/oauth_authorization_request.h"

namespace KelvoClient {

struct OAuthTokenResponse {
    std::optional<QString> accessToken;
    std::optional<QString> tokenType;
    std::optional<QDateTime> accessTokenExpirationDate;  // UTC
    std::optional<QString> refreshToken;
    std::optional<QString> idToken;
    std::optional<QString> scope;
    // Every member beyond the standard ones ("kelvo_token" among them), as sent.
    QJsonObject additionalParameters;

    // A successful token endpoint answer (a JSON object); `received` dates "expires_in".
    // Nothing, with `error` set, when the body is not such an object or a standard member has
    // the wrong type.
    static std::optional<OAuthTokenResponse> parse(const QByteArray& body, const QDateTime& received, QString* error);

    QJsonObject toRecord() const;
    static std::optional<OAuthTokenResponse> fromRecord(const QJsonObject& record);
};

class OAuthAuthState {
public:
    OAuthAuthState() = default;
    OAuthAuthState(OAuthServiceConfiguration configuration, QString clientID, OAuthTokenResponse response);

    const OAuthServiceConfiguration& configuration() const { return configuration_; }
    const QString& clientID() const { return clientID_; }
    // The refresh token in force: the last one the token endpoint sent.
    const std::optional<QString>& refreshToken() const { return refreshToken_; }
    const std::optional<OAuthTokenResponse>& lastTokenResponse() const { return lastTokenResponse_; }
    // The token endpoint refused the grant (a refresh ended in an OAuth error).
    const std::optional<QString>& authorizationError() const { return authorizationError_; }

    // A refresh token or access token and no refused grant.
    bool isAuthorized() const;

    bool needsTokenRefresh() const { return needsTokenRefresh_; }
    void setNeedsTokenRefresh(bool value) { needsTokenRefresh_ = value; }

    // A refresh's answer: the new response; a missing refresh token keeps the one in force.
    void updateWithTokenResponse(OAuthTokenResponse response);
    void updateWithAuthorizationError(QString error);

    // The record kept in the secret store (UTF-8 JSON, "kind": "com.velmora.kelvoclient.authstate",
    // "version": 1), and back; nothing, with `error` set, for anything else. notAnAuthState is set
    // when the bytes are JSON but no such record (another value or another kind).
    QByteArray toRecord() const;
    static std::optional<OAuthAuthState> fromRecord(const QByteArray& bytes, QString* error,
                                                    bool* notAnAuthState = nullptr);

private:
    OAuthServiceConfiguration configuration_;
    QString clientID_;
    std::optional<QString> refreshToken_;
    std::optional<OAuthTokenResponse> lastTokenResponse_;
    std::optional<QString> authorizationError_;
    bool needsTokenRefresh_ = false;
};

}  // namespace KelvoClient
