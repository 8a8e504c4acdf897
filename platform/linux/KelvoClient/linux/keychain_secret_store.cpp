// QtKeychain jobs run to completion on the caller's thread.
#include "keychain_secret_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace KelvoClient {

SecretStoreError::SecretStoreError(Kind kind, const QString& message)
    : std::runtime_error(std::string(kindName(kind)) + ": " + message.toStdString()), kind_(kind) {}

const char* SecretStoreError::kindName(Kind kind) {
    switch (kind) {
    case Kind::Unavailable: return "Unavailable";
    case Kind::AccessDenied: return "AccessDenied";
    case Kind::Failed: return "Failed";
    }
    return "Failed";
}

namespace {

enum class Outcome { Done, NotFound };

// Starts the job, waits for it and turns its error into an outcome or a SecretStoreError;
// a read job's data goes to `readData`.
Outcome run(QKeychain::Job* job, int timeoutMs, const char* what, const QString& key,
            QByteArray* readData = nullptr) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        finished = true;
        error = j->error();
        message = j->errorString();
        if (readData && error == QKeychain::NoError)
            *readData = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    const QString context = QStringLiteral("%1 \"%2\": ").arg(QLatin1String(what), key);
    if (!finished) {
        // The job ends on its own later; the connection above went with the loop.
        throw SecretStoreError(SecretStoreError::Kind::Failed,
                               context + QStringLiteral("no answer from the Secret Service within %1 ms").arg(timeoutMs));
    }
    switch (error) {
    case QKeychain::NoError: return Outcome::Done;
    case QKeychain::EntryNotFound: return Outcome::NotFound;
    case QKeychain::NoBackendAvailable:
        throw SecretStoreError(SecretStoreError::Kind::Unavailable, context + message);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw SecretStoreError(SecretStoreError::Kind::AccessDenied, context + message);
    default: break;
    }
    // libsecret reports a missing service and a locked collection only in its message.
    if (message.contains(QLatin1String("org.freedesktop.secrets")) || message.contains(QLatin1String("ServiceUnknown")))
        throw SecretStoreError(SecretStoreError::Kind::Unavailable, context + message);
    if (message.contains(QLatin1String("locked"), Qt::CaseInsensitive) ||
        message.contains(QLatin1String("prompt"), Qt::CaseInsensitive))
        throw SecretStoreError(SecretStoreError::Kind::AccessDenied, context + message);
    throw SecretStoreError(SecretStoreError::Kind::Failed, context + message);
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service, int timeoutMs)
    : service_(std::move(service)), timeoutMs_(timeoutMs) {}

void KeychainSecretStore::save(const QString& key, const QByteArray& data) {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setBinaryData(data);
    if (run(job, timeoutMs_, "save", key) == Outcome::NotFound)
        throw SecretStoreError(SecretStoreError::Kind::Failed, QStringLiteral("save \"%1\": not stored").arg(key));
}

std::optional<QByteArray> KeychainSecretStore::read(const QString& key) {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    QByteArray data;
    if (run(job, timeoutMs_, "read", key, &data) == Outcome::NotFound) return std::nullopt;
    return data;
}

void KeychainSecretStore::remove(const QString& key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    run(job, timeoutMs_, "delete", key);
}

}  // namespace KelvoClient
