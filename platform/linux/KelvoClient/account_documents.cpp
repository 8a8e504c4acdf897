// Decoding, encoding and text form of the account service's documents.
#include "account_documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <utility>

namespace KelvoClient {

namespace {

QString quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// Undefined values also fall to the default and read as "null".
QString jsonTypeName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("a dictionary");
    default: return QStringLiteral("null");
    }
}

// Reads the members of one object, keeping the coding path for errors.
class Reader {
public:
    Reader(const QJsonObject& object, QStringList path) : object_(object), path_(std::move(path)) {}

    // member() throws first, so a missing key reports keyNotFound and a null reports
    // valueNotFound; only a present, non-null value of another type reports typeMismatch.
    QString text(const char* key) const {
        const QJsonValue v = member(key, QStringLiteral("String"));
        if (!v.isString()) throw mismatch(key, QStringLiteral("String"), v);
        return v.toString();
    }

    // For ConfigData, reading "data" and then "attributes" yields the path ["data", "attributes"].
    // A missing "kelvo_ip" there is reported as keyNotFound with that path and the key "kelvo_ip".
    Reader object(const char* key, const char* typeName) const {
        const QJsonValue v = member(key, QString::fromLatin1(typeName));
        if (!v.isObject()) throw mismatch(key, QString::fromLatin1(typeName), v);
        return Reader(v.toObject(), path_ + QStringList{QString::fromLatin1(key)});
    }

private:
    // The member under key; missing or null (where `expected` is due) fails.
    QJsonValue member(const char* key, const QString& expected) const {
        const QString k = QString::fromLatin1(key);
        const auto it = object_.constFind(k);
        // For a missing key, the path stops at the object that lacks it; a null value, below, has
        // the key appended to its path.
        if (it == object_.constEnd())
            throw DecodingError(DecodingError::Kind::keyNotFound, path_, k, QString(),
                                QStringLiteral("No value associated with key \"%1\".").arg(k));
        if (it->isNull())
            throw DecodingError(DecodingError::Kind::valueNotFound, path_ + QStringList{k}, k, expected,
                                QStringLiteral("Expected a value for key \"%1\" but found null instead.").arg(k));
        return *it;
    }

    DecodingError mismatch(const char* key, const QString& expected, const QJsonValue& found) const {
        const QString k = QString::fromLatin1(key);
        return DecodingError(DecodingError::Kind::typeMismatch, path_ + QStringList{k}, k, expected,
                             QStringLiteral("Expected to decode %1 but found %2 instead.")
                                 .arg(expected, jsonTypeName(found)));
    }

    QJsonObject object_;
    QStringList path_;
};

// The size is checked before any parsing, so a body of exactly kMaxDocumentSize (262144 bytes) is
// parsed and one byte more is refused as dataCorrupted.
Reader rootReader(const QByteArray& json, const char* typeName) {
    const auto corrupted = [](const QString& why) {
        return DecodingError(DecodingError::Kind::dataCorrupted, {}, QString(), QString(),
                             QStringLiteral("The given data was not valid JSON. ") + why);
    };
    if (json.size() > kMaxDocumentSize)
        throw corrupted(QStringLiteral("The document is larger than %1 bytes.").arg(kMaxDocumentSize));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        // A lone scalar is JSON of the wrong type, not corrupted data.
        QJsonParseError scalarError{};
        // The input is parsed a second time inside brackets to tell a bare scalar from broken
        // text. "42" fails as a document, but "[42]" parses to one element, so the error is
        // typeMismatch "found a number". An empty body becomes "[]" with zero elements, and "1, 2"
        // gives two elements, so both fall through to dataCorrupted.
        const QJsonDocument wrapped = QJsonDocument::fromJson("[" + json + "]", &scalarError);
        if (scalarError.error == QJsonParseError::NoError && wrapped.array().size() == 1)
            throw DecodingError(DecodingError::Kind::typeMismatch, {}, QString(), QString::fromLatin1(typeName),
                                QStringLiteral("Expected to decode a dictionary but found %1 instead.")
                                    .arg(jsonTypeName(wrapped.array().first())));
        // The message and offset come from the first parse, not from the bracketed one.
        throw corrupted(error.errorString() + QStringLiteral(" at offset %1.").arg(error.offset));
    }
    // A top-level array is valid JSON, but it is a type mismatch at the root with an empty coding
    // path.
    if (!doc.isObject())
        throw DecodingError(DecodingError::Kind::typeMismatch, {}, QString(), QString::fromLatin1(typeName),
                            QStringLiteral("Expected to decode a dictionary but found an array instead."));
    return Reader(doc.object(), {});
}

// Keys are read in this order, so only the first failing key is reported. Members not named here
// are ignored.
DiscoveryResponse readDiscovery(const Reader& r) {
    DiscoveryResponse d;
    d.issuer = r.text("issuer");
    d.authorization_endpoint = r.text("authorization_endpoint");
    d.token_endpoint = r.text("token_endpoint");
    d.logout_endpoint = r.text("logout_endpoint");
    d.travo_configs = r.text("travo_configs");
    return d;
}

// The type names passed here become expectedType in errors, for example "ConfigAttributes" when
// "attributes" is a string.
ConfigData readConfig(const Reader& r) {
    ConfigData c;
    const Reader data = r.object("data", "ConfigResponse");
    c.data.type = data.text("type");
    c.data.id = data.text("id");
    const Reader attributes = data.object("attributes", "ConfigAttributes");
    c.data.attributes.kelvo_ip = attributes.text("kelvo_ip");
    c.data.attributes.fpm_public_key = attributes.text("fpm_public_key");
    return c;
}

}  // namespace

// what() joins the kind's name and the description, for example keyNotFound: No value associated
// with key "issuer".
DecodingError::DecodingError(Kind kind, QStringList codingPath, QString key, QString expectedType,
                             QString debugDescription)
    : std::runtime_error(std::string(kindName(kind)) + ": " + debugDescription.toStdString()),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      key_(std::move(key)),
      expectedType_(std::move(expectedType)),
      debugDescription_(std::move(debugDescription)) {}

// Each key is quoted and escaped; an empty path gives "[]".
QString DecodingError::codingPathText() const {
    QStringList parts;
    for (const QString& k : codingPath_) parts << quoted(k);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// A missing "id" inside "data" gives two lines: Key "id" not found: No value associated with key
// "id"., followed by codingPath: ["data"].
QStringList DecodingError::logLines() const {
    switch (kind_) {
    case Kind::dataCorrupted: return {debugDescription_};
    case Kind::keyNotFound:
        return {QStringLiteral("Key ") + quoted(key_) + QStringLiteral(" not found: ") + debugDescription_,
                QStringLiteral("codingPath: ") + codingPathText()};
    case Kind::valueNotFound:
        return {QStringLiteral("Value ") + expectedType_ + QStringLiteral(" not found: ") + debugDescription_,
                QStringLiteral("codingPath: ") + codingPathText()};
    case Kind::typeMismatch:
        return {QStringLiteral("Type '") + expectedType_ + QStringLiteral("' mismatch: ") + debugDescription_,
                QStringLiteral("codingPath: ") + codingPathText()};
    }
    // Reached only for a value outside the four enumerators.
    return {debugDescription_};
}

const char* DecodingError::kindName(Kind kind) {
    switch (kind) {
    case Kind::keyNotFound: return "keyNotFound";
    case Kind::valueNotFound: return "valueNotFound";
    case Kind::typeMismatch: return "typeMismatch";
    case Kind::dataCorrupted: return "dataCorrupted";
    }
    return "unknown";
}

// decode adds the size limit and the JSON checks. fromJson starts from an object that is already
// parsed and uses an empty root path.
DiscoveryResponse DiscoveryResponse::decode(const QByteArray& json) {
    return readDiscovery(rootReader(json, "DiscoveryResponse"));
}

DiscoveryResponse DiscoveryResponse::fromJson(const QJsonObject& object) {
    return readDiscovery(Reader(object, {}));
}

QJsonObject DiscoveryResponse::toJsonObject() const {
    return QJsonObject{{QStringLiteral("issuer"), issuer},
                       {QStringLiteral("authorization_endpoint"), authorization_endpoint},
                       {QStringLiteral("token_endpoint"), token_endpoint},
                       {QStringLiteral("logout_endpoint"), logout_endpoint},
                       {QStringLiteral("travo_configs"), travo_configs}};
}

// QJsonObject keeps its keys sorted, so the output key order is alphabetical rather than the order
// written in toJsonObject.
QByteArray DiscoveryResponse::encode() const {
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

QString DiscoveryResponse::description() const {
    return QStringLiteral("DiscoveryResponse(issuer: %1, authorization_endpoint: %2, token_endpoint: %3, "
                          "logout_endpoint: %4, travo_configs: %5)")
        .arg(quoted(issuer), quoted(authorization_endpoint), quoted(token_endpoint), quoted(logout_endpoint),
             quoted(travo_configs));
}

QJsonObject ConfigAttributes::toJsonObject() const {
    return QJsonObject{{QStringLiteral("kelvo_ip"), kelvo_ip}, {QStringLiteral("fpm_public_key"), fpm_public_key}};
}

QString ConfigAttributes::description() const {
    return QStringLiteral("ConfigAttributes(kelvo_ip: %1, fpm_public_key: %2)")
        .arg(quoted(kelvo_ip), quoted(fpm_public_key));
}

QJsonObject ConfigResponse::toJsonObject() const {
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("attributes"), attributes.toJsonObject()}};
}

QString ConfigResponse::description() const {
    // The nested description is prefixed with "KelvoClient.", so the nesting shows in the text.
    return QStringLiteral("ConfigResponse(type: %1, id: %2, attributes: KelvoClient.%3)")
        .arg(quoted(type), quoted(id), attributes.description());
}

ConfigData ConfigData::decode(const QByteArray& json) {
    return readConfig(rootReader(json, "ConfigData"));
}

ConfigData ConfigData::fromJson(const QJsonObject& object) {
    return readConfig(Reader(object, {}));
}

QJsonObject ConfigData::toJsonObject() const {
    return QJsonObject{{QStringLiteral("data"), data.toJsonObject()}};
}

QByteArray ConfigData::encode() const {
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

QString ConfigData::description() const {
    return QStringLiteral("ConfigData(data: KelvoClient.%1)").arg(data.description());
}

}  // namespace KelvoClient
