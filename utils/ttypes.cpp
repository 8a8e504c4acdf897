/*
 * String helpers for whitespace trimming and case mapping, a bordered hex dump of byte buffers,
 * and rough relative-time wording. Each mutating overload edits its argument and returns it; the
 * const overload copies the argument and calls that version.
 */
#include "utils/ttypes.h"

#include "utils/exception.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <sstream>

namespace T {

namespace {
// A fixed set of ASCII whitespace that does not depend on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

// An all-whitespace string becomes empty.
std::string& ltrim(std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i]))
    ++i;
  s.erase(0, i);
  return s;
}

std::string ltrim(const std::string& s) {
  std::string copy = s;
  return ltrim(copy);
}

std::string& rtrim(std::string& s) {
  size_t end = s.size();
  while (end > 0 && isSpace(s[end - 1]))
    --end;
  s.erase(end);
  return s;
}

std::string rtrim(const std::string& s) {
  std::string copy = s;
  return rtrim(copy);
}

std::string& trim(std::string& s) { return ltrim(rtrim(s)); }

std::string trim(const std::string& s) {
  std::string copy = s;
  return trim(copy);
}

// Cuts at the first occurrence of c and drops everything from there on. "a.b.c" with '.' gives
// "a".
std::string& rtrim(std::string& s, char c) {
  size_t pos = s.find(c);
  if (pos != std::string::npos)
    s.erase(pos);
  return s;
}

std::string rtrim(const std::string& s, char c) {
  std::string copy = s;
  return rtrim(copy, c);
}

std::string& tolower(std::string& s) {
  for (char& c : s)
    c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string tolower(const std::string& s) {
  std::string copy = s;
  return tolower(copy);
}

std::string& toupper(std::string& s) {
  for (char& c : s)
    c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string toupper(const std::string& s) {
  std::string copy = s;
  return toupper(copy);
}

// Wide characters go through the wide classification: the narrow one is only defined for byte values.
std::wstring& tolower(std::wstring& s) {
  for (wchar_t& c : s)
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

std::wstring tolower(const std::wstring& s) {
  std::wstring copy = s;
  return tolower(copy);
}

std::wstring& toupper(std::wstring& s) {
  for (wchar_t& c : s)
    c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

std::wstring toupper(const std::wstring& s) {
  std::wstring copy = s;
  return toupper(copy);
}

// Maps only ASCII A to Z. Bytes such as UTF-8 continuation bytes are left untouched whatever the
// locale.
std::string& rfc_6762_tolower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string rfc_6762_tolower(const std::string& s) {
  std::string copy = s;
  return rfc_6762_tolower(copy);
}

std::string hexDump(const Payload& payload, size_t n, uint8_t mask) {
  // Only the bytes the vector holds may be read; its spare capacity is not initialised.
  if (n > payload.size())
    T_THROW(T::Exception, "cannot dump %ld bytes from a payload buffer with a capacity of only %ld bytes",
            static_cast<long>(n), static_cast<long>(payload.size()));
  if (n == 0)
    return std::string();
  static const char digits[] = "0123456789abcdef";
  static const char border[] =
      "+---------------------------------------------------------+------------------+";
  std::string out;
  // A rough size: about 80 characters per 16-byte row, plus the title and border lines.
  out.reserve((n / 16 + 4) * 80);
  out += std::to_string(n) + " bytes (capacity is " + std::to_string(payload.capacity()) + " bytes):\n";
  out += border;
  out += '\n';
  for (size_t row = 0; row < n; row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "| 0x%04zx:", row);
    out += offset;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < n) {
        // The mask is applied only in the hex column; the character column shows the bytes
        // unmasked.
        uint8_t b = payload[i] ^ mask;
        out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0x0f];
      } else {
        // Pads a short last row to keep the columns aligned. For n = 20, the second row shows 4
        // bytes and 12 blanks.
        out += "   ";
      }
    }
    out += " | ";
    for (size_t i = row; i < row + 16; ++i) {
      if (i < n) {
        unsigned char b = payload[i];
        // Unprintable bytes appear as '.'.
        out += std::isprint(b) ? static_cast<char>(b) : '.';
      } else {
        out += ' ';
      }
    }
    out += " |\n";
  }
  out += border;
  return out;
}

std::string hexDump(const uint8_t* data, size_t n, uint8_t mask) {
  if (data == nullptr || n == 0)
    return hexDump(Payload(), 0, mask);
  return hexDump(Payload(data, data + n), n, mask);
}

std::string approximateTime(long when, long now) {
  // when == now counts as past, giving "0 seconds ago".
  bool past = when <= now;
  // Unsigned difference: no overflow for times far apart.
  unsigned long long d = past ? static_cast<unsigned long long>(now) - static_cast<unsigned long long>(when)
                              : static_cast<unsigned long long>(when) - static_cast<unsigned long long>(now);
  std::ostringstream text;
  // Each unit applies up to a limit, and division truncates. d = 7200 gives "120 minutes", d =
  // 7201 gives "2 hours". Months and years use mean lengths of 2,629,743 and 31,556,926 seconds.
  if (d <= 180)
    text << d << " second" << (d == 1 ? "" : "s");
  else if (d <= 7200)
    text << d / 60 << " minutes";
  else if (d <= 172800)
    text << d / 3600 << " hours";
  else if (d <= 1209600)
    text << d / 86400 << " days";
  else if (d <= 5443200)
    text << d / 604800 << " weeks";
  else if (d <= 63113832)
    text << d / 2629743 << " months";
  else if (d <= 157784630)
    text << d / 31556926 << " years";
  else
    text << "a long time";
  return past ? text.str() + " ago" : "in " + text.str();
}

// Measures against the current wall-clock time.
std::string approximateTime(const long& when) { return approximateTime(when, static_cast<long>(::time(nullptr))); }

// Microseconds are dropped; only whole seconds count.
std::string approximateTime(const timeval& when) { return approximateTime(static_cast<long>(when.tv_sec)); }

} // namespace T
