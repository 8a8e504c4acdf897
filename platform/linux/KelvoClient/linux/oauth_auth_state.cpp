// Token responses and the authorisation state record.
#include "oauth_auth_state.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace KelvoClient {

namespace {

// fromRecord checks this tag first, so a different or missing kind is told apart from a damaged
// state record.
constexpr const char* kRecordKind = "com.velmora.kelvoclient.authstate";
constexpr int kRecordVersion = 1;
// 256 KiB, i.e. 262144 bytes. Longer input is refused before parsing.
constexpr qsizetype kMaxRecordSize = 256 * 1024;

// Members the parser maps onto fields. Every other top-level member goes to additionalParameters.
const char* const kStandardMembers[] = {"access_token", "token_type", "expires_in", "refresh_token", "id_token", "scope"};

bool isStandardMember(const QString& key) {
    for (const char* m : kStandardMembers)
        if (key == QLatin1String(m)) return true;
    return false;
}

// A text member: absent/null → nothing; text → it; anything else → false.
bool readText(const QJsonObject& o, const char* key, std::optional<QString>& out) {
    // A missing key gives an undefined value, treated the same as an explicit null.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
}

// An absent value writes no key, which readText reads back as absent, so optional members survive
// the round trip.
void writeText(QJsonObject& o, const char* key, const std::optional<QString>& value) {
    if (value) o.insert(QLatin1String(key), *value);
}

}  // namespace

// The body must be a JSON object. Each text member must be a string, null or missing, and
// expires_in a number, null or missing. Any other type rejects the whole response.
std::optional<OAuthTokenResponse> OAuthTokenResponse::parse(const QByteArray& body, const QDateTime& received,
                                                            QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error) *error = QStringLiteral("token response is not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    OAuthTokenResponse r;
    if (!readText(o, "access_token", r.accessToken) || !readText(o, "token_type", r.tokenType) ||
        !readText(o, "refresh_token", r.refreshToken) || !readText(o, "id_token", r.idToken) ||
        !readText(o, "scope", r.scope)) {
        if (error) *error = QStringLiteral("token response member of the wrong type");
        return std::nullopt;
    }
    const QJsonValue expiresIn = o.value(QLatin1String("expires_in"));
    if (expiresIn.isDouble()) {
        // expires_in becomes an absolute UTC time: received 12:00:00Z with 3600 gives 13:00:00Z.
        // The cast truncates fractions, so 59.9 adds 59 seconds.
        r.accessTokenExpirationDate = received.toUTC().addSecs(qint64(expiresIn.toDouble()));
    } else if (!expiresIn.isUndefined() && !expiresIn.isNull()) {
        if (error) *error = QStringLiteral("token response member of the wrong type");
        return std::nullopt;
    }
    // Kept with their JSON values whatever their type.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!isStandardMember(it.key())) r.additionalParameters.insert(it.key(), it.value());
    return r;
}

// Stores the absolute expiration instead of expires_in, so a reloaded record does not depend on
// when it is read. The time is UTC ISO text with milliseconds.
QJsonObject OAuthTokenResponse::toRecord() const {
    QJsonObject o;
    writeText(o, "access_token", accessToken);
    writeText(o, "token_type", tokenType);
    if (accessTokenExpirationDate)
        o.insert(QLatin1String("access_token_expiration_date"), accessTokenExpirationDate->toUTC().toString(Qt::ISODateWithMs));
    writeText(o, "refresh_token", refreshToken);
    writeText(o, "id_token", idToken);
    writeText(o, "scope", scope);
    // Always written, as an empty object when there are none.
    o.insert(QLatin1String("additional_parameters"), additionalParameters);
    return o;
}

// Reads what toRecord writes. An expiration that does not parse as ISO text with milliseconds
// rejects the whole response.
std::optional<OAuthTokenResponse> OAuthTokenResponse::fromRecord(const QJsonObject& o) {
    OAuthTokenResponse r;
    if (!readText(o, "access_token", r.accessToken) || !readText(o, "token_type", r.tokenType) ||
        !readText(o, "refresh_token", r.refreshToken) || !readText(o, "id_token", r.idToken) ||
        !readText(o, "scope", r.scope))
        return std::nullopt;
    std::optional<QString> expiry;
    if (!readText(o, "access_token_expiration_date", expiry)) return std::nullopt;
    if (expiry) {
        QDateTime date = QDateTime::fromString(*expiry, Qt::ISODateWithMs);
        if (!date.isValid()) return std::nullopt;
        r.accessTokenExpirationDate = date.toUTC();
    }
    const QJsonValue extra = o.value(QLatin1String("additional_parameters"));
    // A missing member gives an empty object through toObject. A null or any non-object fails,
    // unlike the text members, where null means absent.
    if (!extra.isUndefined() && !extra.isObject()) return std::nullopt;
    r.additionalParameters = extra.toObject();
    return r;
}

OAuthAuthState::OAuthAuthState(OAuthServiceConfiguration configuration, QString clientID, OAuthTokenResponse response)
    : configuration_(std::move(configuration)), clientID_(std::move(clientID)) {
    // The first response goes through the same update path, so a new state starts with no error
    // and no refresh pending.
    updateWithTokenResponse(std::move(response));
}

bool OAuthAuthState::isAuthorized() const {
    // A recorded error outweighs any token. Otherwise a refresh token, or an access token in the
    // last response, is enough.
    if (authorizationError_) return false;
    return refreshToken_ || (lastTokenResponse_ && lastTokenResponse_->accessToken);
}

void OAuthAuthState::updateWithTokenResponse(OAuthTokenResponse response) {
    // A response without refresh_token keeps the earlier one, so a refresh that omits it does not
    // lose it.
    if (response.refreshToken) refreshToken_ = response.refreshToken;
    lastTokenResponse_ = std::move(response);
    // A token response clears both the recorded error and the refresh flag.
    authorizationError_.reset();
    needsTokenRefresh_ = false;
}

// Tokens are kept. isAuthorized is false until the next token response clears the error.
void OAuthAuthState::updateWithAuthorizationError(QString error) {
    authorizationError_ = std::move(error);
}

QByteArray OAuthAuthState::toRecord() const {
    QJsonObject o;
    o.insert(QLatin1String("kind"), QLatin1String(kRecordKind));
    o.insert(QLatin1String("version"), kRecordVersion);
    o.insert(QLatin1String("authorization_endpoint"), configuration_.authorizationEndpoint.toString(QUrl::FullyEncoded));
    o.insert(QLatin1String("token_endpoint"), configuration_.tokenEndpoint.toString(QUrl::FullyEncoded));
    o.insert(QLatin1String("client_id"), clientID_);
    writeText(o, "refresh_token", refreshToken_);
    if (lastTokenResponse_) o.insert(QLatin1String("last_token_response"), lastTokenResponse_->toRecord());
    writeText(o, "authorization_error", authorizationError_);
    // Always written, unlike the optional text members.
    o.insert(QLatin1String("needs_token_refresh"), needsTokenRefresh_);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<OAuthAuthState> OAuthAuthState::fromRecord(const QByteArray& bytes, QString* error, bool* notAnAuthState) {
    // Reset first, so only a failure of the kind check below reports true.
    if (notAnAuthState) *notAnAuthState = false;
    auto fail = [&](const char* why) -> std::optional<OAuthAuthState> {
        if (error) *error = QString::fromLatin1(why);
        return std::nullopt;
    };
    if (bytes.size() > kMaxRecordSize) return fail("record too large");
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // Bytes that do not parse report this text, though notAnAuthState stays false.
    if (parseError.error != QJsonParseError::NoError) return fail("record is not a JSON object");
    const QJsonObject o = doc.object();
    // A document that parses but is not an object has an empty doc.object(), so an array, for
    // example, counts as not an authorisation state.
    if (!doc.isObject() || o.value(QLatin1String("kind")).toString() != QLatin1String(kRecordKind)) {
        if (notAnAuthState) *notAnAuthState = true;
        return fail("record is not an authorisation state");
    }
    // toInt(-1) makes a missing or non-integer version read as -1, which never matches.
    if (o.value(QLatin1String("version")).toInt(-1) != kRecordVersion) return fail("record of an unknown version");
    std::optional<QString> authorization, token, clientID;
    OAuthAuthState state;
    // Both endpoints and the client id are required. refresh_token and authorization_error may be
    // absent or null.
    if (!readText(o, "authorization_endpoint", authorization) || !readText(o, "token_endpoint", token) ||
        !readText(o, "client_id", clientID) || !readText(o, "refresh_token", state.refreshToken_) ||
        !readText(o, "authorization_error", state.authorizationError_) || !authorization || !token || !clientID)
        return fail("record member missing or of the wrong type");
    // Parsed in StrictMode from the fully encoded text toRecord wrote.
    state.configuration_ = {QUrl(*authorization, QUrl::StrictMode), QUrl(*token, QUrl::StrictMode)};
    state.clientID_ = *clientID;
    const QJsonValue last = o.value(QLatin1String("last_token_response"));
    // Optional. When present it must be an object that OAuthTokenResponse::fromRecord accepts; a
    // null fails.
    if (last.isObject()) {
        state.lastTokenResponse_ = OAuthTokenResponse::fromRecord(last.toObject());
        if (!state.lastTokenResponse_) return fail("record's token response unreadable");
    } else if (!last.isUndefined()) {
        return fail("record's token response unreadable");
    }
    // A missing or non-boolean value reads as false.
    state.needsTokenRefresh_ = o.value(QLatin1String("needs_token_refresh")).toBool(false);
    return state;
}

}  // namespace KelvoClient
