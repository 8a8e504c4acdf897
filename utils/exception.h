// T::Exception, the exception type of the core library, with backtraces and
// the helpers that build its report (demangling, errno texts).
#pragma once

#include <cstdarg>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace T {

// The demangled form of a mangled name; the input unchanged when it does not demangle.
std::string demangle(std::string mangled);

// One symbolised frame line with its mangled symbol demangled: "image(symbol+offset) [addr]"
// or "index image 0xaddr symbol + offset"; other lines unchanged.
std::string demangleFrame(const std::string& frame);

// The current call stack as text lines, innermost first, without the first skip frames.
std::vector<std::string> getBacktrace(int skip);

class Exception : public std::exception {
public:
  Exception(const std::string& function, const std::string& file, int line);
  Exception(const std::string& function, const std::string& file, int line, const std::string& message);
  Exception(const std::string& function, const std::string& file, int line, int error, const std::string& message);
  Exception(const std::string& function, const std::string& file, int line, const std::exception& cause);
  // Text from outside must be passed as an argument, never as the format.
  Exception(const std::string& function, const std::string& file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  Exception(const Exception&) = default;
  ~Exception() override;

  const char* what() const noexcept override;
  virtual operator std::string() const;
  virtual std::string toString() const;
  virtual void initialize(const std::string& function, const std::string& file, int line, const std::string& type,
                          const std::string& text);

  const std::vector<std::string>& getBacktraceLines() const { return backtrace_; }
  const std::string& getType() const { return type_; }
  const std::string& getText() const { return text_; }
  const std::string& getFunction() const { return function_; }
  const std::string& getFile() const { return file_; }
  int getLine() const { return line_; }
  int getPreviousErrno() const { return previousErrno_; }
  int getOtherCode() const { return otherCode_; }

  // The source path as the report shows it: from the third separator after the first character on.
  static std::string shortenPath(const std::string& file);

protected:
  // Used by the derived classes' constructors: formats into 2,000 bytes, marks a cut with "...".
  void initializeFormatted(const std::string& type, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  // Used by the derived classes' message constructor.
  void initializeMessage(const std::string& type, const std::string& message);

private:
  std::vector<std::string> backtrace_;
  std::string type_;
  std::string text_;
  std::string function_;
  std::string file_;
  int line_ = 0;
  int previousErrno_ = 0;
  int otherCode_ = 0;
};

} // namespace T

// The system's text for an error number, trimmed; "unknown" when there is none.
std::string getErrnoString(int error);
std::string getWin32ErrorString(int error);

#define T_THROW(Cls, ...) throw Cls(__PRETTY_FUNCTION__, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Declares an exception class Name derived from Base (itself declared this way or T::Exception).
#define T_EXCEPTION_CLASS_BASE(Name, Base)                                                                         \
  class Name : public Base {                                                                                       \
  public:                                                                                                          \
    Name(const std::string& function, const std::string& file, int line) : Base(function, file, line) {}          \
    Name(const std::string& function, const std::string& file, int line, int error, const std::string& message)   \
        : Base(function, file, line, error, message) {}                                                            \
    Name(const std::string& function, const std::string& file, int line, const std::string& message)              \
        : Base(function, file, line) {                                                                             \
      initializeMessage(T::demangle(typeid(Name).name()), message);                                               \
    }                                                                                                              \
    Name(const std::string& function, const std::string& file, int line, const char* format, ...)                 \
        __attribute__((format(printf, 5, 6)))                                                                      \
        : Base(function, file, line) {                                                                             \
      va_list args;                                                                                                \
      va_start(args, format);                                                                                      \
      initializeFormatted(T::demangle(typeid(Name).name()), format, args);                                        \
      va_end(args);                                                                                                \
    }                                                                                                              \
    Name(const Name&) = default;                                                                                   \
    ~Name() override {}                                                                                            \
  }

// Declares an exception class Name derived from T::Exception, inside a class or namespace.
#define T_EXCEPTION_CLASS(Name) T_EXCEPTION_CLASS_BASE(Name, T::Exception)
