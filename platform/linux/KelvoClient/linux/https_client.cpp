// The HTTPS layer's value types.
#include "https_client.h"

namespace KelvoClient {

// The what() text is the kind's name, a colon and the message: TimedOut with "no answer" gives
// "TimedOut: no answer". message() keeps the message alone.
HttpsError::HttpsError(Kind kind, const QString& message)
    : std::runtime_error(std::string(kindName(kind)) + ": " + message.toStdString()), kind_(kind), message_(message) {}

const char* HttpsError::kindName(Kind kind) {
    switch (kind) {
    case Kind::NotHttps: return "NotHttps";
    case Kind::TlsFailure: return "TlsFailure";
    case Kind::TimedOut: return "TimedOut";
    case Kind::BodyTooLarge: return "BodyTooLarge";
    case Kind::Transport: return "Transport";
    case Kind::Cancelled: return "Cancelled";
    }
    // Reached only for a value outside the enumerators, which then reads as Transport.
    return "Transport";
}

QByteArray HttpsResponse::header(const QByteArray& name) const {
    // Scans in stored order, so when a name repeats, the earliest value wins.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

}  // namespace KelvoClient
