/*
 * Checks and converts text between UTF-8 narrow strings and wide strings, and changes case by way
 * of the wide form. Each wide conversion switches only the calling thread to a UTF-8 locale, which
 * utf8Locale finds once. ScopedUtf8Locale restores the thread's previous locale when it goes out
 * of scope. The forms that write into a caller's buffer share copyToBuffer, which rejects any
 * result that leaves no room for a terminating zero. Case conversion runs UTF-8 to wide, then the
 * case step, then wide back to UTF-8, and a failure at any stage fails the whole call.
 */
#include "utils/string_converter.h"

#include "utils/ttypes.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <vector>

namespace {

// The UTF-8 locale conversions run under, made once; the calling thread's locale is
// switched only for the duration of a call.
locale_t utf8Locale() {
  // Built on first use, which C++ makes thread-safe, and never freed; the names are tried in order
  // and the first one the system knows is kept.
  static locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
      if (l != static_cast<locale_t>(0))
        return l;
    }
    // With no UTF-8 locale available, threads are switched to the global locale, so conversions
    // then follow whatever the process locale is.
    return LC_GLOBAL_LOCALE;
  }();
  return locale;
}

class ScopedUtf8Locale {
public:
  // uselocale returns the thread's previous locale, or zero when the switch fails.
  ScopedUtf8Locale() : previous_(uselocale(utf8Locale())) {}
  ~ScopedUtf8Locale() {
    // A zero handle means the switch never happened, so there is nothing to put back.
    if (previous_ != static_cast<locale_t>(0))
      uselocale(previous_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
  locale_t previous_;
};

bool copyToBuffer(const std::string& result, char* out, unsigned size) {
  // The result needs size bytes including its terminator: with size 4, "abc" fits and "abcd"
  // fails, and size 0 always fails.
  if (out == nullptr || result.size() >= size)
    return false;
  // The whole buffer is zeroed first, so every byte past the text is zero.
  std::memset(out, 0, size);
  std::memcpy(out, result.data(), result.size());
  return true;
}

} // namespace

StringConverter::StringConverter() {}

StringConverter::~StringConverter() {}

void StringConverter::initializeProcessLocale() {
  // Only the first call reads the environment; later calls do nothing.
  static std::once_flag once;
  // Character classes only: numbers keep the "C" form in logs and JSON.
  std::call_once(once, [] { std::setlocale(LC_CTYPE, ""); });
}

bool StringConverter::is_utf8(const char* text) {
  if (text == nullptr)
    return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // The scan stops at the first zero byte. Leads C2–DF take one continuation byte, E0–EF two,
  // F0–F7 three, F8–FB four and FC–FD five; C0, C1, FE, FF and a stray continuation byte fail.
  while (*p != 0) {
    unsigned char lead = *p++;
    int continuation;
    if (lead < 0x80)
      continue;
    else if (lead >= 0xC2 && lead <= 0xDF)
      continuation = 1;
    else if (lead >= 0xE0 && lead <= 0xEF)
      continuation = 2;
    else if (lead >= 0xF0 && lead <= 0xF7)
      continuation = 3;
    else if (lead >= 0xF8 && lead <= 0xFB)
      continuation = 4;
    else if (lead >= 0xFC && lead <= 0xFD)
      continuation = 5;
    else
      return false;
    // A terminator reached inside a sequence is below 0x80 and fails the check, so the scan never
    // reads past the end of the string.
    for (int i = 0; i < continuation; ++i, ++p)
      if (*p < 0x80 || *p > 0xBF)
        return false;
  }
  return true;
}

bool StringConverter::is_utf8(const std::string& text) { return is_utf8(text.c_str()); }

bool StringConverter::default_multibyte_to_utf8(const std::string& in, std::string& out) {
  if (!is_utf8(in))
    return false;
  out = in;
  return true;
}

bool StringConverter::default_multibyte_to_utf8(const char* in, std::string& out) {
  if (!is_utf8(in))
    return false;
  out = in;
  return true;
}

// The text is either already UTF-8 or the call fails, so the string is never modified.
bool StringConverter::default_multibyte_to_utf8(std::string& inout) { return is_utf8(inout); }

bool StringConverter::default_multibyte_to_utf8(const std::string& in, char* out, unsigned size) {
  if (!is_utf8(in))
    return false;
  return copyToBuffer(in, out, size);
}

bool StringConverter::default_multibyte_to_utf8(const char* in, char* out, unsigned size) {
  if (!is_utf8(in))
    return false;
  return copyToBuffer(in, out, size);
}

bool StringConverter::default_multibyte_to_utf8(char* inout, unsigned size) {
  if (inout == nullptr)
    return false;
  // The text must be terminated inside the buffer.
  size_t length = strnlen(inout, size);
  if (length >= size)
    return false;
  // The text is copied out first because copyToBuffer zeroes the buffer before writing, which
  // would erase the source.
  std::string text(inout, length);
  if (!is_utf8(text))
    return false;
  return copyToBuffer(text, inout, size);
}

bool StringConverter::utf8_multibyte_to_wide(const char* in, std::wstring& out) {
  if (in == nullptr)
    return false;
  std::lock_guard<Mutex> guard(mutex_);
  ScopedUtf8Locale locale;
  // A first pass with a null destination counts the wide characters without writing; -1 means a
  // sequence the locale cannot decode.
  size_t length = std::mbstowcs(nullptr, in, 0);
  if (length == static_cast<size_t>(-1))
    return false;
  // One extra slot holds the terminator that the second pass writes.
  std::vector<wchar_t> buffer(length + 1, L'\0');
  if (std::mbstowcs(buffer.data(), in, length + 1) == static_cast<size_t>(-1))
    return false;
  out.assign(buffer.data(), length);
  return true;
}

bool StringConverter::utf8_multibyte_to_wide(const std::string& in, std::wstring& out) {
  return utf8_multibyte_to_wide(in.c_str(), out);
}

bool StringConverter::wide_to_utf8_multibyte(const std::wstring& in, std::string& out) {
  // Empty input succeeds without switching the locale.
  if (in.empty()) {
    out.clear();
    return true;
  }
  ScopedUtf8Locale locale;
  size_t length = std::wcstombs(nullptr, in.c_str(), 0);
  if (length == static_cast<size_t>(-1))
    return false;
  std::vector<char> buffer(length + 1, '\0');
  if (std::wcstombs(buffer.data(), in.c_str(), length + 1) == static_cast<size_t>(-1))
    return false;
  out.assign(buffer.data(), length);
  return true;
}

bool StringConverter::wide_to_utf8_multibyte(const std::wstring& in, char* out, unsigned size) {
  if (out == nullptr || size == 0)
    return false;
  if (in.empty()) {
    out[0] = '\0';
    return true;
  }
  ScopedUtf8Locale locale;
  size_t length = std::wcstombs(nullptr, in.c_str(), 0);
  // length must be below size so the terminator fits; the second pass, limited to size bytes, then
  // writes it.
  if (length == static_cast<size_t>(-1) || length >= size)
    return false;
  std::memset(out, 0, size);
  return std::wcstombs(out, in.c_str(), size) != static_cast<size_t>(-1);
}

bool StringConverter::convertCase(const std::string& in, std::string& out, bool upper) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  std::wstring wide;
  if (!utf8_multibyte_to_wide(in, wide))
    return false;
  {
    // The block restores the caller's locale before wide_to_utf8_multibyte installs its own.
    ScopedUtf8Locale locale;
    if (upper)
      T::toupper(wide);
    else
      T::tolower(wide);
  }
  return wide_to_utf8_multibyte(wide, out);
}

bool StringConverter::utf8_multibyte_to_upper(const std::string& in, std::string& out) {
  return convertCase(in, out, true);
}

bool StringConverter::utf8_multibyte_to_lower(const std::string& in, std::string& out) {
  return convertCase(in, out, false);
}
