// The HTTPS layer of the sign-in side: one request (method, URL, headers, body) and its answer
// (status, headers, body), or the transport error. Only https: URLs, certificates always
// verified against the system's authorities, a time-out per request, answer bodies capped in
// size, redirects returned as answers and never followed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <stdexcept>
#include <variant>

namespace KelvoClient {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpsRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;  // sent exactly as given
    QByteArray body;
    int timeoutMs = 60000;               // for the whole request, answer included
    qint64 maxBodySize = 1024 * 1024;    // a longer answer body fails with BodyTooLarge
};

struct HttpsResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // The first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// A request that got no HTTP answer.
class HttpsError : public std::runtime_error {
public:
    enum class Kind {
        NotHttps,      // the URL is not an https: URL with a host; nothing was sent
        TlsFailure,    // handshake or certificate check failed
        TimedOut,
        BodyTooLarge,  // the answer's body exceeded the request's cap
        Transport,     // no connection, refused, reset, name not found, ...
        Cancelled,     // the client went away before the answer
    };
    HttpsError(Kind kind, const QString& message);
    Kind kind() const { return kind_; }
    const QString& message() const { return message_; }
    static const char* kindName(Kind kind);

private:
    Kind kind_;
    QString message_;
};

using HttpsResult = std::variant<HttpsResponse, HttpsError>;

class HttpsClient {
public:
    using Completion = std::function<void(HttpsResult)>;
    virtual ~HttpsClient() = default;
    // Sends the request and calls `done` exactly once with the answer or the error, on the
    // client's own thread (never inside send itself). Callable from any thread.
    virtual void send(HttpsRequest request, Completion done) = 0;
};

}  // namespace KelvoClient
