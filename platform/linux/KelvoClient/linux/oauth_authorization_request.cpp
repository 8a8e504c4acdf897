// The authorisation request and its response.
#include "oauth_authorization_request.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <vector>

namespace KelvoClient {

namespace {

// Random bytes of the `state` that goes out with the request and that
// OAuthAuthorizationResponse::read later requires back unchanged.
constexpr int kStateBytes = 32;
constexpr int kVerifierBytes = 32;  // 43 characters, the shortest verifier RFC 7636 allows

// The URL-safe alphabet with no '=' padding, so the random texts sit in a query value as they are
// and the challenge has the RFC 7636 form.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// RFC 3986 unreserved characters stay; everything else is percent-encoded, so a value can
// never add parameters of its own.
QString encodedQueryValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

}  // namespace

OAuthAuthorizationRequest::OAuthAuthorizationRequest(OAuthServiceConfiguration configuration, QString clientID,
                                                     QStringList scopes, QUrl redirectURL, QString responseType,
                                                     OAuthParameters additionalParameters)
    : configuration_(std::move(configuration)),
      clientID_(std::move(clientID)),
      scopes_(std::move(scopes)),
      redirectURL_(std::move(redirectURL)),
      responseType_(std::move(responseType)),
      additionalParameters_(std::move(additionalParameters)),
      state_(randomText(kStateBytes)),
      codeVerifier_(randomText(kVerifierBytes)),
      codeChallenge_(codeChallengeS256(codeVerifier_)) {}

QString OAuthAuthorizationRequest::randomText(int bytes) {
    // Rounds up to whole 32-bit words for fillRange, then keeps only the first `bytes` bytes: for
    // 32 bytes, 8 words are drawn and all are used; for 5 bytes, 2 words (8 bytes) are drawn and 3
    // bytes are dropped.
    std::vector<quint32> words((bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), bytes);
    return QString::fromLatin1(raw.toBase64(kBase64Url));
}

QString OAuthAuthorizationRequest::codeChallengeS256(const QString& verifier) {
    // The verifier is already base64url text, so its Latin-1 bytes are its ASCII bytes; the
    // 32-byte digest encodes to 43 characters.
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(kBase64Url));
}

QUrl OAuthAuthorizationRequest::externalUserAgentRequestURL() const {
    // A missing or relative authorisation endpoint gives an empty, invalid URL instead of a
    // request.
    if (!configuration_.authorizationEndpoint.isValid() || configuration_.authorizationEndpoint.isRelative()) return {};
    OAuthParameters items = {
        {QStringLiteral("response_type"), responseType_},
        {QStringLiteral("client_id"), clientID_},
        {QStringLiteral("redirect_uri"), redirectURL_.toString(QUrl::FullyEncoded)},
        {QStringLiteral("scope"), scopes_.join(u' ')},
        {QStringLiteral("state"), state_},
        {QStringLiteral("code_challenge"), codeChallenge_},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    items += additionalParameters_;
    QUrl url = configuration_.authorizationEndpoint;
    // A query already in the endpoint is kept in its encoded form, and the request's parameters
    // are appended after it, joined with '&'.
    QString query = url.query(QUrl::FullyEncoded);
    for (const auto& [name, value] : items) {
        if (!query.isEmpty()) query += u'&';
        query += encodedQueryValue(name) + u'=' + encodedQueryValue(value);
    }
    // StrictMode: the text is already fully percent-encoded and is taken as it stands.
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

OAuthAuthorizationResponse OAuthAuthorizationResponse::read(const QUrl& redirect, const OAuthAuthorizationRequest& request) {
    OAuthAuthorizationResponse response;
    const QUrl& expected = request.redirectURL();
    const QString path = redirect.path(), expectedPath = expected.path();
    if (redirect.scheme() != expected.scheme() || redirect.host() != expected.host() ||
        !(path == expectedPath || path + expectedPath == u"/"))
        return response;
    const QUrlQuery query(redirect);
    auto value = [&](const char* name) {
        return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    };
    // Checked first, also for error answers: a redirect of another flow is never taken for ours.
    if (!query.hasQueryItem(QStringLiteral("state")) || value("state") != request.state()) {
        response.outcome = Outcome::stateMismatch;
        return response;
    }
    if (query.hasQueryItem(QStringLiteral("error"))) {
        response.outcome = Outcome::oauthError;
        response.error = value("error");
        response.errorDescription = value("error_description");
        return response;
    }
    response.code = value("code");
    // A code parameter that is present but empty counts as missing, just as an absent one does.
    response.outcome = response.code.isEmpty() ? Outcome::missingCode : Outcome::code;
    return response;
}

}  // namespace KelvoClient
