// Small text, dump and time helpers of the core library (trimming, case, hex tables, age texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

namespace T {

typedef std::vector<uint8_t> Payload;

// In place (return the argument) or on a copy (const overloads). White space is the C set; bytes >= 0x80 never are.
std::string& ltrim(std::string& s);
std::string ltrim(const std::string& s);
std::string& rtrim(std::string& s);
std::string rtrim(const std::string& s);
std::string& trim(std::string& s);
std::string trim(const std::string& s);
// Cuts the string at the first occurrence of c.
std::string& rtrim(std::string& s, char c);
std::string rtrim(const std::string& s, char c);

std::string& tolower(std::string& s);
std::string tolower(const std::string& s);
std::string& toupper(std::string& s);
std::string toupper(const std::string& s);
std::wstring& tolower(std::wstring& s);
std::wstring tolower(const std::wstring& s);
std::wstring& toupper(std::wstring& s);
std::wstring toupper(const std::wstring& s);

// ASCII-only lowering (RFC 6762 name comparison).
std::string& rfc_6762_tolower(std::string& s);
std::string rfc_6762_tolower(const std::string& s);

// Hex table of the first n bytes; throws T::Exception when n exceeds the payload's size.
std::string hexDump(const Payload& payload, size_t n, uint8_t mask);
std::string hexDump(const uint8_t* data, size_t n, uint8_t mask);

// "5 minutes ago", "in 3 minutes": distance between when (seconds since the epoch) and now.
std::string approximateTime(const long& when);
std::string approximateTime(const timeval& when);
// As above with "now" given.
std::string approximateTime(long when, long now);

} // namespace T
