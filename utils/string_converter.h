// StringConverter: checks and converts between UTF-8, wide text and case forms.
// Conversions use a UTF-8 locale of their own; the process locale is never changed here.
#pragma once

#include <string>

#include "utils/posix/mutex.h"

class StringConverter {
public:
  StringConverter();
  ~StringConverter();

  // The multibyte character set is UTF-8 on this platform.
  bool multibyte_charmap_is_utf8() const { return utf8_; }

  // True for well-formed UTF-8 lead and continuation bytes up to the terminating zero; false for null.
  static bool is_utf8(const char* text);
  static bool is_utf8(const std::string& text);

  // A check: valid UTF-8 is copied, invalid text fails and leaves the destination unchanged.
  bool default_multibyte_to_utf8(const std::string& in, std::string& out);
  bool default_multibyte_to_utf8(const char* in, std::string& out);
  bool default_multibyte_to_utf8(std::string& inout);
  // Buffer forms fail when the result does not fit with its terminating zero.
  bool default_multibyte_to_utf8(const std::string& in, char* out, unsigned size);
  bool default_multibyte_to_utf8(const char* in, char* out, unsigned size);
  bool default_multibyte_to_utf8(char* inout, unsigned size);

  bool utf8_multibyte_to_wide(const char* in, std::wstring& out);
  bool utf8_multibyte_to_wide(const std::string& in, std::wstring& out);

  bool wide_to_utf8_multibyte(const std::wstring& in, std::string& out);
  bool wide_to_utf8_multibyte(const std::wstring& in, char* out, unsigned size);

  bool utf8_multibyte_to_upper(const std::string& in, std::string& out);
  bool utf8_multibyte_to_lower(const std::string& in, std::string& out);

  // Sets the process's character classes (LC_CTYPE) from the environment; call once at
  // program start-up, before other threads run. The conversions here do not need it.
  static void initializeProcessLocale();

private:
  bool convertCase(const std::string& in, std::string& out, bool upper);

  bool utf8_ = true;
  Mutex mutex_;
};
