// The account service's documents (the authorisation server's discovery document and the agent
// configuration document) as value records with their JSON mapping and text form, and the
// application-wide notification names of the sign-in side.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace KelvoClient {

// Bodies and stored items larger than this are refused before parsing.
constexpr qsizetype kMaxDocumentSize = 256 * 1024;

// Why a document did not decode. The coding path holds the keys from the root to the failing
// member; for keyNotFound it ends at the object that lacks the key.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, QStringList codingPath, QString key, QString expectedType,
                  QString debugDescription);

    Kind kind() const { return kind_; }
    const QStringList& codingPath() const { return codingPath_; }
    // The key not found; for the other kinds the failing member's key (empty at the root).
    const QString& key() const { return key_; }
    // The type the member should have had ("String", "ConfigResponse", ...); empty for
    // keyNotFound and dataCorrupted.
    const QString& expectedType() const { return expectedType_; }
    const QString& debugDescription() const { return debugDescription_; }
    // ["data", "attributes"]
    QString codingPathText() const;
    // The lines that report this failure in the log: the kind's line, then for every kind but
    // dataCorrupted a "codingPath: " line.
    QStringList logLines() const;

    static const char* kindName(Kind kind);

private:
    Kind kind_;
    QStringList codingPath_;
    QString key_;
    QString expectedType_;
    QString debugDescription_;
};

struct DiscoveryResponse {
    QString issuer;
    QString authorization_endpoint;
    QString token_endpoint;
    QString logout_endpoint;
    QString travo_configs;

    // Throws DecodingError; nothing is produced on failure.
    static DiscoveryResponse decode(const QByteArray& json);
    static DiscoveryResponse fromJson(const QJsonObject& object);  // throws DecodingError
    QJsonObject toJsonObject() const;
    QByteArray encode() const;  // compact UTF-8 JSON
    QString description() const;
    bool operator==(const DiscoveryResponse&) const = default;
};

struct ConfigAttributes {
    QString kelvo_ip;
    QString fpm_public_key;

    QJsonObject toJsonObject() const;
    QString description() const;
    bool operator==(const ConfigAttributes&) const = default;
};

struct ConfigResponse {
    QString type;
    QString id;
    ConfigAttributes attributes;

    QJsonObject toJsonObject() const;
    QString description() const;
    bool operator==(const ConfigResponse&) const = default;
};

struct ConfigData {
    ConfigResponse data;

    static ConfigData decode(const QByteArray& json);  // throws DecodingError
    static ConfigData fromJson(const QJsonObject& object);
    QJsonObject toJsonObject() const;
    QByteArray encode() const;
    QString description() const;
    bool operator==(const ConfigData&) const = default;
};

// Notification names of the sign-in side.
namespace Notifications {
inline constexpr const char* kUserAuthorizationWasRevoked = "UserAuthorizationWasRevoked";
inline constexpr const char* kInitUserIsAuthorized = "InitUserIsAuthorized";
inline constexpr const char* kInitUserNotAuthorized = "InitUserNotAuthorized";
}  // namespace Notifications

}  // namespace KelvoClient
