// QtKeychain jobs run to completion on the caller's thread.
#include "keychain_secret_store.h"

#include <qt6keychain/keychain.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

#include <utility>

namespace KelvoClient {

namespace {

enum class Outcome { Done, NotFound };

// Starts the job, waits for it and turns its error into an outcome or a SecretStoreError;
// a read job's data goes to `readData`.
Outcome run(QKeychain::Job* job, int timeoutMs, const char* what, const QString& key,
            QByteArray* readData = nullptr) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // The wait serves the thread's events itself rather than in exec(): a quit of the application
    // (the session manager's "die", a second quit while the program signs out) ends every running
    // QEventLoop::exec, and each one started after it at once. Only the answer or the bound end it.
    QEventLoop loop;
    bool finished = false;
    bool timedOut = false;
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        finished = true;
        error = j->error();
        message = j->errorString();
        if (readData && error == QKeychain::NoError)
            *readData = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
    });
    QTimer::singleShot(timeoutMs, &loop, [&timedOut] { timedOut = true; });
    job->start();
    while (!finished && !timedOut) loop.processEvents(QEventLoop::WaitForMoreEvents);
    const QString context = QStringLiteral("%1 \"%2\": ").arg(QLatin1String(what), key);
    if (!finished) {
        // The job ends on its own later; the connection above goes with the loop.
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

// libsecret skips locked items when reading, so a locked keyring would read as "no item". The
// Secret Service says whether the item is there but locked (QtKeychain's item attributes).
bool lockedItemExists(const QString& service, const QString& key) {
    using Attributes = QMap<QString, QString>;
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    (void)registered;
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                         QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    const Attributes attributes{{QStringLiteral("server"), service},
                                {QStringLiteral("user"), key},
                                {QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")}};
    search << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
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
    if (run(job, timeoutMs_, "read", key, &data) == Outcome::NotFound) {
        if (lockedItemExists(service_, key))
            throw SecretStoreError(SecretStoreError::Kind::AccessDenied,
                                   QStringLiteral("read \"%1\": the item is locked").arg(key));
        return std::nullopt;
    }
    return data;
}

void KeychainSecretStore::remove(const QString& key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    run(job, timeoutMs_, "delete", key);
    // A locked item is not deleted either.
    if (lockedItemExists(service_, key))
        throw SecretStoreError(SecretStoreError::Kind::AccessDenied,
                               QStringLiteral("delete \"%1\": the item is locked").arg(key));
}

}  // namespace KelvoClient
