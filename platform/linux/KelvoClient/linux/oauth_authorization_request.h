// Our OAuth 2.0 client: the authorisation-code request (RFC 6749 4.1) with its `state` and its
// PKCE S256 proof key (RFC 7636), and the authorisation response it expects back.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace KelvoClient {

struct OAuthServiceConfiguration {
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
};

using OAuthParameters = QList<QPair<QString, QString>>;

class OAuthAuthorizationRequest {
public:
    static constexpr const char* kResponseTypeCode = "code";

    // Makes a fresh `state`, code verifier and its S256 challenge.
    OAuthAuthorizationRequest(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                              QUrl redirectURL, QString responseType, OAuthParameters additionalParameters);

    const OAuthServiceConfiguration& configuration() const { return configuration_; }
    const QString& clientID() const { return clientID_; }
    const QStringList& scopes() const { return scopes_; }
    const QUrl& redirectURL() const { return redirectURL_; }
    const QString& responseType() const { return responseType_; }
    const OAuthParameters& additionalParameters() const { return additionalParameters_; }
    const QString& state() const { return state_; }
    const QString& codeVerifier() const { return codeVerifier_; }
    const QString& codeChallenge() const { return codeChallenge_; }

    // The authorisation endpoint with the request's query: response_type, client_id,
    // redirect_uri, scope, state, code_challenge, code_challenge_method, then the additional
    // parameters. Invalid when the endpoint is.
    QUrl externalUserAgentRequestURL() const;

    // base64url (no padding) of `bytes` random bytes from the system's generator.
    static QString randomText(int bytes);
    // RFC 7636: base64url(SHA-256(ASCII(verifier))) without padding.
    static QString codeChallengeS256(const QString& verifier);

private:
    OAuthServiceConfiguration configuration_;
    QString clientID_;
    QStringList scopes_;
    QUrl redirectURL_;
    QString responseType_;
    OAuthParameters additionalParameters_;
    QString state_;
    QString codeVerifier_;
    QString codeChallenge_;
};

// The redirect that ended the authorisation in the user agent, read against its request.
struct OAuthAuthorizationResponse {
    enum class Outcome {
        code,           // `code` holds the authorisation code
        oauthError,     // the server answered with "error" (and maybe "error_description")
        notRedirect,    // not the request's redirect URI
        stateMismatch,  // `state` missing or not the request's: refused
        missingCode,
    };
    Outcome outcome = Outcome::notRedirect;
    QString code;
    QString error;
    QString errorDescription;

    static OAuthAuthorizationResponse read(const QUrl& redirect, const OAuthAuthorizationRequest& request);
};

}  // namespace KelvoClient
