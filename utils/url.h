// URL values of the form scheme://[user[:password]@]host[:port][/path[?query]] for the schemes
// http, https, amqp and amqps, parsed from and rebuilt into text.
#pragma once

#include <cstdint>
#include <string>

#include "utils/exception.h"

class Url {
public:
    T_EXCEPTION_CLASS(Exception);
    T_EXCEPTION_CLASS_BASE(InvalidUrl, Exception);
    T_EXCEPTION_CLASS_BASE(UnknownScheme, Exception);

    Url();
    // Throws InvalidUrl or UnknownScheme; a port that is not a number throws as std::stoi does.
    explicit Url(const std::string& text);
    ~Url();

    // Throws UnknownScheme when the scheme id is not known.
    std::string getFullyQualified(bool noUserInfo) const;
    std::string getFullyQualifiedWithNoUserInfo() const;

    int32_t scheme;      // 1 http, 2 https, 3 amqp, 4 amqps; 0 for none
    std::string host;
    uint16_t port;       // host order; 0 for none
    std::string user;
    std::string password;
    std::string path;    // starts with "/" when present
    std::string query;   // starts with "?" when present
};
