// labels: app
// Our OAuth client's pure parts: the authorisation request (PKCE S256, state, parameters), the
// redirect read against it, token responses, the saved state record, and the log text of URLs.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include "linux/oauth_auth_state.h"
#include "linux/oauth_authorization_request.h"
#include "linux/url_log_text.h"
#include "oauth_web_view_controller.h"

using namespace KelvoClient;

namespace {

// Only the authorization endpoint varies between calls. The login_hint value holds & and =, so the
// tests can check that it is encoded inside the query.
OAuthAuthorizationRequest makeRequest(QString authorization = QStringLiteral("https://accounts.test/oauth/auth")) {
    return OAuthAuthorizationRequest({QUrl(authorization), QUrl(QStringLiteral("https://accounts.test/oauth/token"))},
                                     QStringLiteral("KelvoClientLinuxTest0123456789abcdefghijkl"), {QStringLiteral("travo")},
                                     QUrl(QStringLiteral("skyvane://oauth-callback")), QStringLiteral("code"),
                                     {{QStringLiteral("login_hint"), QStringLiteral("Velmora & Co=1")}});
}

// The endpoint's own query (tenant=a) is kept and the standard parameters are added to it. The 9
// items are tenant, response_type, client_id, redirect_uri, scope, login_hint,
// code_challenge_method, state and code_challenge.
TEST(OAuthAuthorizationRequestTest, UrlCarriesTheParametersStateAndS256Challenge) {
    const auto request = makeRequest(QStringLiteral("https://accounts.test/oauth/auth?tenant=a"));
    const QUrl url = request.externalUserAgentRequestURL();
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.host(), QStringLiteral("accounts.test"));
    EXPECT_EQ(url.path(), QStringLiteral("/oauth/auth"));
    const QUrlQuery q(url);
    // Every value is read fully decoded, so each check also proves that the encoding round-trips.
    auto item = [&](const char* name) { return q.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    EXPECT_EQ(item("tenant"), QStringLiteral("a"));
    EXPECT_EQ(item("response_type"), QStringLiteral("code"));
    EXPECT_EQ(item("client_id"), QStringLiteral("KelvoClientLinuxTest0123456789abcdefghijkl"));
    EXPECT_EQ(item("redirect_uri"), QStringLiteral("skyvane://oauth-callback"));
    EXPECT_EQ(item("scope"), QStringLiteral("travo"));
    EXPECT_EQ(item("login_hint"), QStringLiteral("Velmora & Co=1"));
    EXPECT_EQ(item("code_challenge_method"), QStringLiteral("S256"));
    EXPECT_EQ(item("state"), request.state());
    EXPECT_EQ(item("code_challenge"), OAuthAuthorizationRequest::codeChallengeS256(request.codeVerifier()));
    // The verifier stays with the request; only its S256 challenge travels in the URL.
    EXPECT_FALSE(q.hasQueryItem(QStringLiteral("client_secret")));
    EXPECT_FALSE(q.hasQueryItem(QStringLiteral("code_verifier")));
    EXPECT_EQ(q.queryItems().size(), 9);  // no parameter smuggled in through the login hint

    // Fresh, unguessable values per request; a verifier RFC 7636 accepts (43..128 unreserved).
    const auto other = makeRequest();
    EXPECT_NE(other.state(), request.state());
    EXPECT_NE(other.codeVerifier(), request.codeVerifier());
    EXPECT_GE(request.codeVerifier().size(), 43);
    // The state has the same 43-character floor as the verifier.
    EXPECT_GE(request.state().size(), 43);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$")).match(request.codeVerifier()).hasMatch());

    // An endpoint that cannot be parsed gives an invalid URL rather than one with parameters
    // appended.
    EXPECT_FALSE(makeRequest(QStringLiteral("not a url")).externalUserAgentRequestURL().isValid());
}

// Expected value from `openssl dgst -sha256 -binary | base64` made URL-safe without padding.
TEST(OAuthAuthorizationRequestTest, ChallengeIsUnpaddedBase64UrlOfSha256) {
    // The SHA-256 digest is 32 bytes, which base64 writes as 44 characters ending in one "=".
    // Dropping that padding leaves the 43 characters expected here.
    EXPECT_EQ(OAuthAuthorizationRequest::codeChallengeS256(QStringLiteral("dBjftJeZ4CVP-mJ92K9ZpeXJbHBnqw8h7B8F6ZiNr1E")),
              QStringLiteral("DHO4UjsUaRVDeYPaX7W6H8HP-l1-yLVAVWS-KaJJPMo"));
}

// The scheme, host and path must match the redirect URI, with an empty path and "/" treated alike.
// State is checked before anything else, so a forged or missing state gives stateMismatch even on
// an error redirect. Parameter order does not matter.
TEST(OAuthAuthorizationResponseTest, RedirectIsReadAgainstTheRequest) {
    const auto request = makeRequest();
    // The state is percent-encoded before it goes into the URL text, so the reader must decode it
    // before comparing.
    const QString state = QString::fromLatin1(QUrl::toPercentEncoding(request.state()));
    using Outcome = OAuthAuthorizationResponse::Outcome;
    struct Case {
        QString url;
        Outcome outcome;
        QString code;
    } cases[] = {
        {QStringLiteral("skyvane://oauth-callback?code=a%2Bb&state=") + state, Outcome::code, QStringLiteral("a+b")},
        {QStringLiteral("skyvane://oauth-callback/?state=") + state + QStringLiteral("&code=x"), Outcome::code, QStringLiteral("x")},
        {QStringLiteral("skyvane://oauth-callback?code=x&state=forged"), Outcome::stateMismatch, {}},
        {QStringLiteral("skyvane://oauth-callback?code=x"), Outcome::stateMismatch, {}},
        {QStringLiteral("skyvane://oauth-callback?error=access_denied&state=forged"), Outcome::stateMismatch, {}},
        {QStringLiteral("skyvane://oauth-callback?error=access_denied&error_description=no&state=") + state, Outcome::oauthError, {}},
        {QStringLiteral("skyvane://oauth-callback?state=") + state, Outcome::missingCode, {}},
        {QStringLiteral("skyvane://other?code=x&state=") + state, Outcome::notRedirect, {}},
        {QStringLiteral("skyvane://oauth-callback/x?code=x&state=") + state, Outcome::notRedirect, {}},
        {QStringLiteral("https://oauth-callback?code=x&state=") + state, Outcome::notRedirect, {}},
    };
    for (const auto& c : cases) {
        const auto r = OAuthAuthorizationResponse::read(QUrl(c.url), request);
        EXPECT_EQ(r.outcome, c.outcome) << c.url.toStdString();
        EXPECT_EQ(r.code, c.code) << c.url.toStdString();
    }
    // An error redirect with the right state carries the error name and a decoded description, in
    // which %20 becomes a space.
    const auto error = OAuthAuthorizationResponse::read(
        QUrl(QStringLiteral("skyvane://oauth-callback?error=access_denied&error_description=sign-in%20abandoned&state=") + state), request);
    EXPECT_EQ(error.error, QStringLiteral("access_denied"));
    EXPECT_EQ(error.errorDescription, QStringLiteral("sign-in abandoned"));
}

// expires_in counts from the received time that is passed in, not from the clock: 3600 s after
// 10:00Z is 11:00Z.
TEST(OAuthTokenResponseTest, ParsesStandardMembersAndKeepsTheRest) {
    const QDateTime received = QDateTime::fromString(QStringLiteral("2026-12-12T10:00:00Z"), Qt::ISODate);
    QString error;
    auto r = OAuthTokenResponse::parse(
        R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt","scope":"travo","kelvo_token":"a2Vsdm8=","other":5})",
        received, &error);
    ASSERT_TRUE(r) << error.toStdString();
    EXPECT_EQ(r->accessToken, QStringLiteral("at"));
    EXPECT_EQ(r->refreshToken, QStringLiteral("rt"));
    EXPECT_EQ(r->accessTokenExpirationDate, received.addSecs(3600));
    EXPECT_FALSE(r->idToken);
    // Non-standard members keep their JSON types in additionalParameters. Standard ones such as
    // access_token are not copied there.
    EXPECT_EQ(r->additionalParameters.value(QStringLiteral("kelvo_token")).toString(), QStringLiteral("a2Vsdm8="));
    EXPECT_EQ(r->additionalParameters.value(QStringLiteral("other")).toInt(), 5);
    EXPECT_FALSE(r->additionalParameters.contains(QStringLiteral("access_token")));

    // The inputs are empty text, a JSON array, a numeric access_token, a string expires_in and
    // malformed JSON. Each must give no response.
    for (const char* bad : {"", "[]", "{\"access_token\":5}", "{\"expires_in\":\"soon\"}", "{not json"})
        EXPECT_FALSE(OAuthTokenResponse::parse(bad, received, &error)) << bad;
}

TEST(OAuthAuthStateTest, RecordRoundTripsAndRefreshKeepsTheRefreshToken) {
    QString error;
    auto response = OAuthTokenResponse::parse(R"({"access_token":"at1","expires_in":60,"refresh_token":"rt1","kelvo_token":"kt"})",
                                              QDateTime::currentDateTimeUtc(), &error);
    ASSERT_TRUE(response);
    OAuthAuthState state({QUrl(QStringLiteral("https://a.test/auth")), QUrl(QStringLiteral("https://a.test/token"))},
                         QStringLiteral("client"), *response);
    EXPECT_TRUE(state.isAuthorized());
    EXPECT_EQ(state.refreshToken(), QStringLiteral("rt1"));

    // Writing the record and reading it back must reproduce the same record, the endpoints and the
    // extra parameters, with the expiry stored in UTC.
    auto restored = OAuthAuthState::fromRecord(state.toRecord(), &error);
    ASSERT_TRUE(restored) << error.toStdString();
    EXPECT_EQ(restored->toRecord(), state.toRecord());
    EXPECT_EQ(restored->configuration().tokenEndpoint, QUrl(QStringLiteral("https://a.test/token")));
    EXPECT_EQ(restored->lastTokenResponse()->additionalParameters.value(QStringLiteral("kelvo_token")).toString(), QStringLiteral("kt"));
    EXPECT_EQ(restored->lastTokenResponse()->accessTokenExpirationDate, response->accessTokenExpirationDate->toUTC());

    // A refresh answer without a refresh token keeps the one in force.
    restored->updateWithTokenResponse(*OAuthTokenResponse::parse(R"({"access_token":"at2"})", QDateTime::currentDateTimeUtc(), &error));
    EXPECT_EQ(restored->refreshToken(), QStringLiteral("rt1"));
    EXPECT_EQ(restored->lastTokenResponse()->accessToken, QStringLiteral("at2"));
    // The new response replaces the last one whole, so kelvo_token from the first answer is gone
    // and only the refresh token carries over.
    EXPECT_TRUE(restored->lastTokenResponse()->additionalParameters.isEmpty());
    // An authorization error de-authorizes the state, and that survives a round trip through the
    // record.
    restored->updateWithAuthorizationError(QStringLiteral("invalid_grant"));
    EXPECT_FALSE(restored->isAuthorized());
    EXPECT_FALSE(OAuthAuthState::fromRecord(restored->toRecord(), &error)->isAuthorized());

    // These are empty text, null, an empty object, a wrong kind, version 2, version 1 without
    // endpoints, and a last_token_response that is an array. Each must be rejected.
    for (const char* bad : {"", "null", "{}", R"({"kind":"other","version":1})",
                            R"({"kind":"com.velmora.kelvoclient.authstate","version":2})",
                            R"({"kind":"com.velmora.kelvoclient.authstate","version":1,"client_id":"c"})",
                            R"({"kind":"com.velmora.kelvoclient.authstate","version":1,"client_id":"c","authorization_endpoint":"a","token_endpoint":"t","last_token_response":[]})"})
        EXPECT_FALSE(OAuthAuthState::fromRecord(bad, &error)) << bad;
}

// Scheme, host and path are kept, user info is dropped, and query and fragment appear only as
// lengths. "code=secret&state=s" is 19 characters and "frag" is 4, and a URL with neither prints
// unchanged.
TEST(UrlLogTextTest, QueryAndFragmentNeverAppear) {
    EXPECT_EQ(urlLogText(QUrl(QStringLiteral("skyvane://oauth-callback?code=secret&state=s"))),
              "skyvane://oauth-callback (query: 19 characters)");
    EXPECT_EQ(urlLogText(QUrl(QStringLiteral("https://u:pw@a.test/p#frag"))), "https://a.test/p (fragment: 4 characters)");
    EXPECT_EQ(urlLogText(QUrl(QStringLiteral("https://a.test/p"))), "https://a.test/p");
}

// interceptParts splits the intercept text once, and each URL is then compared by scheme, host and
// path. An empty path equals "/". Port, query, fragment and user info on either side are ignored,
// as the ":99" case and the last case show.
TEST(OAuthWebViewControllerPolicyTest, InterceptMatchesSchemeHostAndPathOnlyAsWritten) {
    constexpr const char* kRedirect = "skyvane://oauth-callback";
    struct Case {
        const char* intercept;
        const char* url;
        bool matches;
    } cases[] = {
        {kRedirect, "skyvane://oauth-callback?code=1&state=2", true},
        {kRedirect, "skyvane://oauth-callback/?code=1", true},
        {kRedirect, "skyvane://oauth-callback:99#f", true},
        {kRedirect, "skyvane://oauth-callback/other", false},
        {kRedirect, "skyvane://other-host?code=1", false},
        {kRedirect, "https://oauth-callback?code=1", false},
        // Letter case counts: the intercept's text is not normalised.
        {"SkyVane://OAuth-Callback", "skyvane://oauth-callback?code=1&state=2", false},
        {"skyvane://OAUTH-CALLBACK", "skyvane://oauth-callback?code=1", false},
        {"skyvane://oauth-callback/Done", "skyvane://oauth-callback/done", false},
        {"https://user@host.test:8443/cb#f", "https://host.test/cb?x=1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OAuthWebViewController::matchesIntercept(
                      QUrl(QString::fromLatin1(c.url)), OAuthWebViewController::interceptParts(QString::fromLatin1(c.intercept))),
                  c.matches)
            << c.intercept << " " << c.url;
}

// The message is HTML-escaped (<, >, & and ") before it is wrapped in one centred red paragraph,
// so it cannot add markup.
TEST(OAuthWebViewControllerPolicyTest, ErrorPageEscapesTheMessage) {
    EXPECT_EQ(OAuthWebViewController::errorPageHtml(QStringLiteral("<b>x</b> & \"y\"")),
              QStringLiteral("<p style=\"text-align:center;font:'helvetica neue', sans-serif;color:red\">"
                             "&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</p>"));
}

}  // namespace
