// Requests through QNetworkAccessManager with the layer's rules: https only, peer certificate
// verified, no redirects followed, no cookies, whole-request time-out and capped bodies.
#include "network_https_client.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace KelvoClient {

namespace {

// Errors that still come with a whole HTTP answer (its status says what went wrong); network,
// proxy and broken-answer errors do not.
bool isHttpAnswer(QNetworkReply::NetworkError error) {
    // Relies on Qt's numbering of the enum: codes below ContentAccessDenied are network and proxy
    // errors. From it upward are content, protocol and server errors, of which only
    // ProtocolFailure counts as a broken answer.
    return error == QNetworkReply::NoError ||
           (error >= QNetworkReply::ContentAccessDenied && error != QNetworkReply::ProtocolFailure);
}

}  // namespace

// One request's state. pending_ holds the owning pointers and the reply's handlers hold weak ones,
// so once complete erases it, later signals find nothing.
struct NetworkHttpsClient::Pending {
    QPointer<QNetworkReply> reply;
    // QPointer turns null once the object is deleted. The timer is a child of the reply and goes
    // with it.
    QPointer<QTimer> timer;
    Completion done;
    QByteArray body;
    qint64 maxBodySize = 0;
    // Collected so that a failed handshake reports the certificate problems rather than Qt's
    // generic text.
    QStringList sslErrors;
};

NetworkHttpsClient::NetworkHttpsClient(QObject* parent)
    : QObject(parent), manager_(new QNetworkAccessManager(this)) {
    // Set on the manager as well as on each request in start.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

NetworkHttpsClient::~NetworkHttpsClient() {
    // Iterates over a copy because complete erases from pending_.
    const auto pending = pending_;
    for (const auto& p : pending)
        complete(p, HttpsError(HttpsError::Kind::Cancelled, QStringLiteral("the HTTPS client went away")));
}

void NetworkHttpsClient::complete(const std::shared_ptr<Pending>& pending, HttpsResult result) {
    // done is emptied on the first completion, so any later call is ignored. Examples are the
    // timer firing after finished, or finished arriving after a BodyTooLarge abort. This keeps
    // done to exactly one call.
    if (!pending->done) return;
    Completion done = std::move(pending->done);
    pending->done = nullptr;
    if (pending->timer) pending->timer->stop();
    if (QNetworkReply* reply = pending->reply) {
        // Disconnected before abort, so the finished signal that abort can emit reaches no
        // handler.
        reply->disconnect(this);
        reply->disconnect();
        reply->abort();
        // deleteLater, because complete may be running inside one of this reply's own signals.
        reply->deleteLater();
    }
    // Removed before done runs, so done may start new requests without meeting this one in
    // pending_.
    std::erase(pending_, pending);
    done(std::move(result));
}

void NetworkHttpsClient::send(HttpsRequest request, Completion done) {
    // On the object's thread the request starts at once. Even then done never runs inside send:
    // errors go through post and answers come from signals.
    if (QThread::currentThread() == thread()) {
        start(std::move(request), std::move(done));
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, request = std::move(request), done = std::move(done)]() mutable {
            start(std::move(request), std::move(done));
        },
        Qt::QueuedConnection);
}

// Always queued, even on the object's thread, so a refused request still completes after send has
// returned.
void NetworkHttpsClient::post(Completion done, HttpsResult result) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
        Qt::QueuedConnection);
}

void NetworkHttpsClient::start(HttpsRequest request, Completion done) {
    const QUrl& url = request.url;
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        post(std::move(done), HttpsError(HttpsError::Kind::NotHttps,
                                         QStringLiteral("refused, not an https URL: ") +
                                             url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
        return;
    }

    QNetworkRequest req(url);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // The default configuration carries the system's authorities. VerifyPeer makes a failed check
    // end the handshake.
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    req.setSslConfiguration(ssl);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The cache is neither read nor written, and the cookie jar is neither consulted nor filled.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);

    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending->maxBodySize = request.maxBodySize;
    // The method is sent verbatim, with the body as given.
    QNetworkReply* reply = manager_->sendCustomRequest(req, request.method, request.body);
    pending->reply = reply;
    pending_.push_back(pending);

    // Handlers capture a weak pointer, so a completed request is not kept alive by them. The raw
    // reply stays valid for them because complete disconnects before deleting it.
    std::weak_ptr<Pending> weak = pending;
    const auto tooLarge = [this](const std::shared_ptr<Pending>& p) {
        complete(p, HttpsError(HttpsError::Kind::BodyTooLarge,
                               QStringLiteral("answer body larger than %1 bytes").arg(p->maxBodySize)));
    };
    // Refuses early from Content-Length. With the default cap of 1048576, a declared 2000000 fails
    // before any body is read.
    connect(reply, &QNetworkReply::metaDataChanged, this, [weak, reply, tooLarge]() {
        auto p = weak.lock();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (p && length.isValid() && length.toLongLong() > p->maxBodySize) tooLarge(p);
    });
    connect(reply, &QNetworkReply::readyRead, this, [weak, reply, tooLarge]() {
        auto p = weak.lock();
        if (!p) return;
        // Reads at most one byte past the cap. With cap 10 and 8 bytes kept, it reads up to 3,
        // enough to detect the excess without draining the rest.
        p->body += reply->read(p->maxBodySize + 1 - p->body.size());
        if (p->body.size() > p->maxBodySize) tooLarge(p);
    });
    connect(reply, &QNetworkReply::sslErrors, this, [weak](const QList<QSslError>& errors) {
        // Never ignored: the handshake fails; the texts go into the error.
        if (auto p = weak.lock())
            for (const QSslError& e : errors) p->sslErrors << e.errorString();
    });
    // A status together with an answer-type error gives a response, even for 4xx or 5xx. Anything
    // else is mapped to an error kind.
    connect(reply, &QNetworkReply::finished, this, [this, weak, reply, tooLarge]() {
        auto p = weak.lock();
        if (!p) return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && isHttpAnswer(reply->error())) {
            // Takes whatever data is still buffered when finished arrives, under the same
            // one-past-the-cap rule.
            p->body += reply->read(p->maxBodySize + 1 - p->body.size());
            if (p->body.size() > p->maxBodySize) {
                tooLarge(p);
                return;
            }
            HttpsResponse response;
            response.status = status.toInt();
            // Headers are copied in the order Qt reports them.
            for (const auto& [name, value] : reply->rawHeaderPairs()) response.headers.append({name, value});
            response.body = std::move(p->body);
            complete(p, std::move(response));
            return;
        }
        HttpsError::Kind kind = HttpsError::Kind::Transport;
        QString message = reply->errorString();
        switch (reply->error()) {
        case QNetworkReply::SslHandshakeFailedError:
            kind = HttpsError::Kind::TlsFailure;
            // Certificate problems gathered from sslErrors replace the generic handshake message.
            if (!p->sslErrors.isEmpty()) message = p->sslErrors.join(QStringLiteral("; "));
            break;
        case QNetworkReply::TimeoutError: kind = HttpsError::Kind::TimedOut; break;
        case QNetworkReply::OperationCanceledError: kind = HttpsError::Kind::Cancelled; break;
        default: break;
        }
        complete(p, HttpsError(kind, message));
    });

    // A child of the reply, so it is deleted with it. It bounds the whole request from here on,
    // body included.
    auto* timer = new QTimer(reply);
    pending->timer = timer;
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, weak, timeoutMs = request.timeoutMs]() {
        if (auto p = weak.lock())
            complete(p, HttpsError(HttpsError::Kind::TimedOut,
                                   QStringLiteral("no complete answer within %1 ms").arg(timeoutMs)));
    });
    timer->start(request.timeoutMs);
}

}  // namespace KelvoClient
