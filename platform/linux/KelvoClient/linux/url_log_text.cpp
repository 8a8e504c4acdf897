// Log text of sign-in URLs, secrets and authentication data.
#include "url_log_text.h"

#include <QWidget>

std::string urlLogText(const QUrl& url) {
    if (url.isEmpty()) return "nil";
    std::string text = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toStdString();
    if (url.hasQuery()) text += " (query: " + std::to_string(url.query(QUrl::FullyEncoded).size()) + " characters)";
    if (url.hasFragment()) text += " (fragment: " + std::to_string(url.fragment(QUrl::FullyEncoded).size()) + " characters)";
    return text;
}

std::string secretLogText(const std::optional<QString>& value) {
    if (!value) return "nil";
    // size() counts UTF-16 code units, so a character outside the basic plane counts as 2.
    return "(" + std::to_string(value->size()) + " characters)";
}

// An empty map gives "[]". QVariantMap iterates its keys in sorted order.
std::string authenticationDataLogText(const QVariantMap& data) {
    std::string text = "[";
    for (auto it = data.begin(); it != data.end(); ++it) {
        // A length above 1 means at least one entry has already been written after "[".
        if (text.size() > 1) text += ", ";
        text += it.key().toStdString() + ": ";
        // A value holding a widget is shown by its object name. Any other value goes through
        // QVariant::toString, which gives an empty text for types it cannot convert.
        if (auto* w = qobject_cast<QWidget*>(it.value().value<QObject*>()))
            text += "<" + w->objectName().toStdString() + ">";
        else
            text += it.value().toString().toStdString();
    }
    return text + "]";
}
