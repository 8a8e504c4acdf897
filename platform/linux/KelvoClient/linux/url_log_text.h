// How sign-in URLs, secrets and the sign-in's authentication data appear in log lines: URLs
// never with their query or fragment (codes, state, tokens, login hints), tokens never at all,
// only whether one was there and its length.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>
#include <string>

// "https://host:port/path (query: 57 characters)", or only the address when it has no query.
std::string urlLogText(const QUrl& url);

// "(43 characters)" for a token, "nil" when there is none.
std::string secretLogText(const std::optional<QString>& value);

// "[organization: velmora, window: <LoginWindowID>]": texts as they are, widgets by object name.
std::string authenticationDataLogText(const QVariantMap& data);
