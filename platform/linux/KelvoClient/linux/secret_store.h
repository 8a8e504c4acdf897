// The secret store of the sign-in side: items by name (the key) holding bytes, kept by the
// desktop's Secret Service under the application's service name. Nothing is kept elsewhere.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace KelvoClient {

inline constexpr const char* kSecretServiceName = "com.velmora.kelvoclient";

// The items of the application.
namespace SecretItems {
inline constexpr const char* kAuthentication = "Kelvo Authentication";
inline constexpr const char* kDiscoveryResponse = "DiscoveryResponse";
inline constexpr const char* kConfigData = "ConfigData";
}  // namespace SecretItems

class SecretStoreError : public std::runtime_error {
public:
    enum class Kind {
        Unavailable,   // no Secret Service (none running, or none reachable)
        AccessDenied,  // locked and not unlocked, or refused
        Failed,        // any other failure, a time-out included
    };
    SecretStoreError(Kind kind, const QString& message);
    Kind kind() const { return kind_; }
    static const char* kindName(Kind kind);

private:
    Kind kind_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Stores `data` under `key`, replacing an item already there. Throws SecretStoreError.
    virtual void save(const QString& key, const QByteArray& data) = 0;
    // The item's bytes; nothing when there is no such item. Throws SecretStoreError.
    virtual std::optional<QByteArray> read(const QString& key) = 0;
    // Removes the item; no such item is no error. Throws SecretStoreError.
    virtual void remove(const QString& key) = 0;
};

}  // namespace KelvoClient
