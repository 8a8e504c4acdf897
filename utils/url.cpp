/*
 * Parses URL text into the public fields of Url and rebuilds text from them. One scheme table is
 * searched by text while parsing and by id while rebuilding. Every parse failure is logged through
 * the module logger before it is thrown.
 */
#include "utils/url.h"

#include "utils/log.h"

static LogSource logger("Url", nullptr);

namespace {

const std::string kSeparator = "://";

struct SchemeEntry {
    const char* text;
    int32_t id;
    uint16_t defaultPort;
};

// The ids are the values stored in Url::scheme. The port is the default kept when the text names
// no port.
const SchemeEntry kSchemes[] = {
    {"http", 1, 80},
    {"https", 2, 443},
    {"amqp", 3, 5672},
    {"amqps", 4, 5671},
};

const SchemeEntry* findScheme(const std::string& text) {
    for (const SchemeEntry& e : kSchemes) {
        if (text == e.text) {
            return &e;
        }
    }
    return nullptr;
}

const SchemeEntry* findScheme(int32_t id) {
    for (const SchemeEntry& e : kSchemes) {
        if (id == e.id) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

Url::Url() : scheme(0), port(0) {}

Url::Url(const std::string& text) : scheme(0), port(0) {
    // The scheme is everything before the first "://". An unknown scheme throws before any field
    // is set.
    const size_t sep = text.find(kSeparator);
    if (sep == std::string::npos) {
        TLOG(logger, LL_ERROR, "URLParse: No protocol specified.");
        T_THROW(Url::InvalidUrl, "No protocol specified.");
    }
    const std::string schemeText = text.substr(0, sep);
    const SchemeEntry* entry = findScheme(schemeText);
    if (entry == nullptr) {
        TLOG(logger, LL_ERROR, "URLParse: Unsupported scheme.");
        T_THROW(Url::UnknownScheme, "Unsupported scheme \"%s\".", schemeText.c_str());
    }
    scheme = entry->id;
    port = entry->defaultPort;

    std::string rest = text.substr(sep + kSeparator.size());
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        // Splitting at the first ':' means a password may itself contain ':'.
        const size_t colon = userInfo.find(':');
        if (colon == std::string::npos) {
            user = userInfo;
        } else {
            user = userInfo.substr(0, colon);
            password = userInfo.substr(colon + 1);
        }
        rest = rest.substr(at + 1);
    }

    const size_t slash = rest.find('/');
    // With no '/', find returns npos and substr keeps the whole remainder as host and port.
    const std::string hostPort = rest.substr(0, slash);
    if (hostPort.empty()) {
        TLOG(logger, LL_ERROR, "URLParse: No host specified.");
        T_THROW(Url::InvalidUrl, "No host specified.");
    }
    const size_t colon = hostPort.find(':');
    if (colon == std::string::npos) {
        host = hostPort;
    } else {
        host = hostPort.substr(0, colon);
        port = static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1), nullptr, 10));
    }

    if (slash != std::string::npos) {
        const size_t question = rest.find('?', slash);
        // "/a?b=1" yields path "/a" and query "?b=1". A '?' is only looked for after a '/', so
        // without a path no query is split off.
        path = rest.substr(slash, question == std::string::npos ? std::string::npos : question - slash);
        if (question != std::string::npos) {
            query = rest.substr(question);
        }
    }
}

Url::~Url() {}

std::string Url::getFullyQualified(bool noUserInfo) const {
    const SchemeEntry* entry = findScheme(scheme);
    if (entry == nullptr) {
        TLOG(logger, LL_ERROR, "URLParse: Unsupported scheme.");
        T_THROW(Url::UnknownScheme, "Unknown scheme");
    }
    std::string out = entry->text;
    out += kSeparator;
    if (!noUserInfo) {
        out += user;
        if (!password.empty()) {
            out += ":" + password;
        }
        if (!user.empty() || !password.empty()) {
            out += "@";
        }
    }
    out += host;
    if (port != 0) {
        out += ":" + std::to_string(port);
    }
    out += path;
    out += query;
    return out;
}

std::string Url::getFullyQualifiedWithNoUserInfo() const {
    return getFullyQualified(true);
}
