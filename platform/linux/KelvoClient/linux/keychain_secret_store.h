// The secret store over QtKeychain and the Secret Service (gnome-keyring, KWallet): service
// "com.velmora.kelvoclient", the item names as keys. No clear-text fallback.
#pragma once

#include "secret_store.h"

namespace KelvoClient {

class KeychainSecretStore : public SecretStore {
public:
    // Each call waits for the Secret Service at most `timeoutMs`.
    explicit KeychainSecretStore(QString service = QString::fromLatin1(kSecretServiceName), int timeoutMs = 30000);

    // The calls block their thread, serving its events meanwhile (a quit of the application does
    // not end the wait): call them from a thread with a Qt event dispatcher (the GUI thread or a
    // QThread), never while holding a lock that the other work served needs.
    void save(const QString& key, const QByteArray& data) override;
    std::optional<QByteArray> read(const QString& key) override;
    void remove(const QString& key) override;

private:
    QString service_;
    int timeoutMs_;
};

}  // namespace KelvoClient
