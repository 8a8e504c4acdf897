// How sign-in URLs appear in log lines: never with their query or fragment (codes, state,
// tokens, login hints), only whether one was there and its length.
#pragma once

#include <QUrl>

#include <string>

// "https://host:port/path (query: 57 characters)", or only the address when it has no query.
std::string urlLogText(const QUrl& url);
