// Log text of sign-in URLs.
#include "url_log_text.h"

std::string urlLogText(const QUrl& url) {
    if (url.isEmpty()) return "nil";
    std::string text = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toStdString();
    if (url.hasQuery()) text += " (query: " + std::to_string(url.query(QUrl::FullyEncoded).size()) + " characters)";
    if (url.hasFragment()) text += " (fragment: " + std::to_string(url.fragment(QUrl::FullyEncoded).size()) + " characters)";
    return text;
}
