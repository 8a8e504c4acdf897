/*
 * Builds T::Exception and its text report. Every constructor first forms a message, then calls
 * initialize, which records errno, a backtrace of demangled frames, the trimmed type and text, and
 * the source location. The constructors save and restore errno around their own formatting, so the
 * value recorded is the caller's. Derived classes from the header macros let the base constructor
 * run initialize, then call initializeFormatted or initializeMessage to set it up again with their
 * own type name. The string conversion assembles the multi-line report from these fields, and
 * getErrnoString supplies the system's error texts.
 */
#include "utils/exception.h"

#include "utils/ttypes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <sstream>

namespace T {

namespace {
// At most 30 frames are captured, the skipped ones included, so a report lists at most 30 - skip
// lines.
constexpr int kMaxFrames = 30;
constexpr size_t kFormatBuffer = 2000;
} // namespace

// The buffer from __cxa_demangle is malloc'd and freed with free. A name that does not demangle,
// such as "main", comes back unchanged.
std::string demangle(std::string mangled) {
  if (mangled.empty())
    return mangled;
  int status = 0;
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return mangled;
  }
  std::string result(out);
  std::free(out);
  return result;
}

// Replaces the first occurrence only; an empty pattern changes nothing.
static void replaceFirst(std::string& line, const std::string& from, const std::string& to) {
  if (from.empty())
    return;
  size_t pos = line.find(from);
  if (pos != std::string::npos)
    line.replace(pos, from.size(), to);
}

namespace {

// Only lowercase digits count, as in the [a-f0-9] of the pattern being matched.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The symbol of a frame in the form "index image 0xaddress symbol + offset": what the
// ECMAScript search ".*0x[a-f0-9]+ (.*) \+" captures (the last address that a " +" follows).
bool findSpacedSymbol(const std::string& line, std::string& symbol) {
  if (line.find_first_of("\n\r") != std::string::npos)
    return false;
  // Addresses are tried from the last "0x" backwards, stopping after position 0. For "3 app 0x1f4a
  // _ZN1T1fEv + 20" the last address is followed by a space, so the symbol runs from after that
  // space to " +", which gives "_ZN1T1fEv".
  for (size_t p = line.rfind("0x"); p != std::string::npos; p = p == 0 ? std::string::npos : line.rfind("0x", p - 1)) {
    size_t h = p + 2;
    while (h < line.size() && isLowerHex(line[h]))
      ++h;
    // At least one hex digit must follow "0x", and then a space.
    if (h == p + 2 || h >= line.size() || line[h] != ' ')
      continue;
    size_t start = h + 1;
    // The end is the last " +" of the whole line, so a symbol may itself contain " +".
    size_t end = line.rfind(" +");
    if (end == std::string::npos || end < start)
      continue;
    symbol = line.substr(start, end - start);
    return true;
  }
  return false;
}

} // namespace

std::string demangleFrame(const std::string& frame) {
  std::string line = frame;
  size_t open = line.find('(');
  if (open != std::string::npos) {
    // image(symbol+offset)
    size_t plus = line.find('+', open + 1);
    if (plus != std::string::npos) {
      std::string symbol = line.substr(open + 1, plus - open - 1);
      replaceFirst(line, symbol, demangle(symbol));
    }
  } else if (!line.empty()) {
    std::string symbol;
    if (findSpacedSymbol(line, symbol))
      replaceFirst(line, symbol, demangle(symbol));
  }
  return line;
}

std::vector<std::string> getBacktrace(int skip) {
  std::vector<std::string> result;
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  // A negative skip, or one that covers every frame, yields an empty list.
  if (count <= 0 || skip < 0 || count <= skip)
    return result;
  // backtrace_symbols returns a single malloc'd block holding all the strings, released by the one
  // free below; a null entry becomes an empty line.
  char** symbols = ::backtrace_symbols(addresses, count);
  if (symbols == nullptr)
    return result;
  for (int i = skip; i < count; ++i)
    result.push_back(demangleFrame(symbols[i] ? symbols[i] : ""));
  std::free(symbols);
  return result;
}

Exception::Exception(const std::string& function, const std::string& file, int line) {
  initialize(function, file, line, "T::Exception", "Exception created.");
}

Exception::Exception(const std::string& function, const std::string& file, int line, const std::string& message) {
  initialize(function, file, line, "T::Exception", message);
}

Exception::Exception(const std::string& function, const std::string& file, int line, int error,
                     const std::string& message) {
  int saved = errno;
  std::ostringstream text;
  // With no message the function name leads: message "open" and error 2 give "open: error #2 [No
  // such file or directory]".
  text << (message.empty() ? function : message) << ": error #" << error << " [" << getErrnoString(error) << "]";
  std::string built = text.str();
  errno = saved;
  initialize(function, file, line, "T::Exception", built);
  // initialize has just reset otherCode_ and stored the caller's errno, so that errno moves to
  // otherCode_ and error becomes previousErrno_.
  otherCode_ = previousErrno_;
  previousErrno_ = error;
}

Exception::Exception(const std::string& function, const std::string& file, int line, const std::exception& cause) {
  // The type is the dynamic type of cause, for example "std::runtime_error".
  std::string type = demangle(typeid(cause).name());
  initialize(function, file, line, type, "Converted from " + type + ": " + cause.what());
}

Exception::Exception(const std::string& function, const std::string& file, int line, const char* format, ...) {
  int saved = errno;
  char buffer[kFormatBuffer];
  buffer[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    // Text longer than 1,999 characters is cut here without the "..." marker that
    // initializeFormatted adds.
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0)
      buffer[0] = '\0';
    va_end(args);
  }
  errno = saved;
  initialize(function, file, line, "T::Exception", buffer);
}

Exception::~Exception() {}

void Exception::initializeFormatted(const std::string& type, const char* format, va_list args) {
  // The base constructor has already run initialize, so function_, file_ and line_ are set and are
  // passed back in. errno is restored to the value recorded then, so it is recorded again
  // unchanged. A null format gives "Exception....".
  int saved = previousErrno_;
  char buffer[kFormatBuffer];
  std::snprintf(buffer, sizeof buffer, "%s", "Exception.");
  int length = format ? std::vsnprintf(buffer, sizeof buffer, format, args) : -1;
  std::string text;
  if (length < 0) {
    text = std::string("Exception.") + "...";
  } else {
    text = buffer;
    if (static_cast<size_t>(length) >= kFormatBuffer)
      text += "...";
  }
  errno = saved;
  initialize(function_, file_, line_, type, text);
}

void Exception::initializeMessage(const std::string& type, const std::string& message) {
  int saved = previousErrno_;
  errno = saved;
  initialize(function_, file_, line_, type, message);
}

void Exception::initialize(const std::string& function, const std::string& file, int line, const std::string& type,
                           const std::string& text) {
  // Cleared first, so the errno constructor must set otherCode_ after this call returns.
  otherCode_ = 0;
  previousErrno_ = errno;
  backtrace_ = getBacktrace(2);
  type_ = T::trim(type);
  text_ = T::trim(text);
  // Copies first: callers pass our own fields back in.
  std::string functionCopy = function;
  std::string fileCopy = file;
  file_ = std::move(fileCopy);
  line_ = line;
  function_ = std::move(functionCopy);
  if (text_.empty())
    text_ = "Undefined exception.";
  // Restores errno, which the backtrace and the string work above may have changed.
  errno = previousErrno_;
}

const char* Exception::what() const noexcept { return text_.c_str(); }

// The search starts after the first character. "/home/u/src/utils/x.cpp" has its third separator
// at index 11, giving "/utils/x.cpp"; a path with fewer separators is returned whole.
std::string Exception::shortenPath(const std::string& file) {
  size_t p = 0;
  for (int i = 0; i < 3; ++i)
    p = file.find_first_of("/\\", p + 1);
  if (p == std::string::npos)
    return file;
  return file.substr(p);
}

Exception::operator std::string() const {
  std::ostringstream out;
  out << "An exception occurred.\n";
  out << "The error type is:  " << type_;
  std::string dynamicType = demangle(typeid(*this).name());
  if (!dynamicType.empty() && dynamicType != type_)
    out << " [" << dynamicType << "]";
  out << "\n";
  out << "The error text is:  ";
  // Text that spans several lines starts on a line of its own.
  if (text_.find('\n') != std::string::npos)
    out << "\n";
  out << text_ << "\n";
  if (previousErrno_ != 0)
    out << "Previous errno:     " << previousErrno_ << " [" << getErrnoString(previousErrno_) << "]\n";
  if (otherCode_ != 0)
    out << "Other:              " << otherCode_ << " [" << getErrnoString(otherCode_) << "]\n";
  if (!file_.empty()) {
    out << "Source file name:   " << shortenPath(file_);
    if (line_ > 0)
      out << ", #" << line_;
    out << "\n";
  }
  if (!function_.empty())
    out << "Function name:      " << function_ << "\n";
  // An exception copied without frames gets a backtrace taken now, at report time.
  std::vector<std::string> frames = backtrace_.empty() ? getBacktrace(2) : backtrace_;
  if (!frames.empty()) {
    out << "\nThe backtrace is:\n";
    for (const std::string& frame : frames)
      out << "    " << frame << "\n";
  }
  return out.str();
}

std::string Exception::toString() const { return static_cast<std::string>(*this); }

} // namespace T

std::string getErrnoString(int error) {
  char buffer[1000];
  buffer[0] = '\0';
  // GNU strerror_r: the text is what it returns, which may not be the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  std::string result = text ? text : "";
  // Trimmed in place; an empty result becomes "unknown".
  T::trim(result);
  if (result.empty())
    return "unknown";
  return result;
}

std::string getWin32ErrorString(int error) { return getErrnoString(error); }
