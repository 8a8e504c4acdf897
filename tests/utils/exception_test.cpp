// labels: asan
#include "utils/exception.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// The macros declare nested exception classes. ClosedException derives from Holder::Exception,
// which is why the throw test can catch it through that type.
class Holder {
public:
  T_EXCEPTION_CLASS(Exception);
  T_EXCEPTION_CLASS_BASE(ClosedException, Exception);
};

// Returns the report line that starts with label, or an empty string when no line does. Searching
// for "\n" + label skips the first line. When no newline follows, end is npos and substr takes the
// rest of the report.
std::string lineOf(const std::string& report, const std::string& label) {
  size_t pos = report.find("\n" + label);
  if (pos == std::string::npos)
    return std::string();
  size_t end = report.find('\n', pos + 1);
  return report.substr(pos + 1, end - pos - 1);
}

TEST(Exception, ErrorCodeConstructorOfDerivedClass) {
  // errno is cleared first because the constructor stores the current errno as the other code,
  // which is expected to be 0 here.
  errno = 0;
  Holder::Exception e("void Mutex::lock()", "/a/b/c/mutex.cpp", 42, 22, "pthread_mutex_lock()");
  // The error-code constructor builds its text from the message, ": error #", the code, and
  // strerror in brackets.
  EXPECT_EQ(std::string("pthread_mutex_lock(): error #22 [") + std::strerror(22) + "]", e.what());
  EXPECT_EQ(22, e.getPreviousErrno());
  EXPECT_EQ(0, e.getOtherCode());
  EXPECT_EQ("T::Exception", e.getType());
  std::string report = e.toString();
  // The report shows the reported type and, in brackets, the demangled name of the class actually
  // built.
  EXPECT_EQ("The error type is:  T::Exception [(anonymous namespace)::Holder::Exception]",
            lineOf(report, "The error type is:"));
  EXPECT_EQ(std::string("Previous errno:     22 [") + std::strerror(22) + "]", lineOf(report, "Previous errno:"));
  // With an other code of 0, the report has no Other line at all.
  EXPECT_EQ("", lineOf(report, "Other:"));
}

TEST(Exception, ErrorCodeConstructorKeepsErrnoAsOtherCode) {
  errno = ENOENT;
  T::Exception e("f()", "x.cpp", 1, EINVAL, "");
  EXPECT_EQ(EINVAL, e.getPreviousErrno());
  // ENOENT, set before construction, is kept as the other code and appears as 2 in the report.
  EXPECT_EQ(ENOENT, e.getOtherCode());
  // An empty message takes the function text.
  EXPECT_EQ(0u, std::string(e.what()).rfind("f(): error #22 [", 0));
  EXPECT_NE(std::string::npos, e.toString().find("\nOther:              2 ["));
  // Reset so the errno set here does not carry into later tests.
  errno = 0;
}

TEST(Exception, FormattedTextIsCut) {
  std::string big(2500, 'x');
  // 2500 characters exceed what is kept. The derived class keeps 1999 and adds "...", while the
  // base class keeps 1999 with no ellipsis.
  Holder::Exception derived("f", "file", 1, "%s", big.c_str());
  EXPECT_EQ(std::string(1999, 'x') + "...", derived.what());
  EXPECT_EQ("(anonymous namespace)::Holder::Exception", derived.getType());
  T::Exception base("f", "file", 1, "%s", big.c_str());
  EXPECT_EQ(std::string(1999, 'x'), base.what());
  EXPECT_EQ("T::Exception", base.getType());
}

TEST(Exception, FormattedTextWithArguments) {
  // printf-style arguments are formatted into the message.
  Holder::Exception e("f", "file", 1, "value %d of %s", 7, "seven");
  EXPECT_STREQ("value 7 of seven", e.what());
  // Text passed as a string is never a format.
  Holder::Exception m("f", "file", 1, std::string("100% %s %n"));
  EXPECT_STREQ("100% %s %n", m.what());
  EXPECT_EQ("(anonymous namespace)::Holder::Exception", m.getType());
}

TEST(Exception, ConvertedFromStdException) {
  std::runtime_error cause("boom");
  // Wrapping a std exception takes the cause's demangled type name as the type and prefixes its
  // what() text.
  T::Exception e("f", "file", 3, cause);
  EXPECT_EQ("std::runtime_error", e.getType());
  EXPECT_STREQ("Converted from std::runtime_error: boom", e.what());
  EXPECT_EQ("The error type is:  std::runtime_error [T::Exception]", lineOf(e.toString(), "The error type is:"));
}

TEST(Exception, PlainConstructorsAndTrimming) {
  T::Exception created("f", "file", 1);
  EXPECT_STREQ("Exception created.", created.what());
  // Text that is only whitespace becomes "Undefined exception.". Other text has its leading and
  // trailing whitespace trimmed, newline included.
  T::Exception blank("f", "file", 1, std::string("  \t "));
  EXPECT_STREQ("Undefined exception.", blank.what());
  T::Exception padded("f", "file", 1, std::string("  text \n"));
  EXPECT_STREQ("text", padded.what());
}

TEST(Exception, ReportLayout) {
  errno = 0;
  T::Exception e("virtual void Thread::wait()", "/home/u/src/utils/posix/thread.cpp", 12, std::string("one\ntwo"));
  // Converting to std::string gives the same report as toString, which is checked at the end.
  std::string report = e;
  EXPECT_EQ(0u, report.rfind("An exception occurred.\nThe error type is:  T::Exception\n"
                             "The error text is:  \none\ntwo\n",
                             0));
  // The source path is shortened, here to its last three components, and followed by ", #" and the
  // line number.
  EXPECT_EQ("Source file name:   /utils/posix/thread.cpp, #12", lineOf(report, "Source file name:"));
  EXPECT_EQ("Function name:      virtual void Thread::wait()", lineOf(report, "Function name:"));
  // With errno 0, the Previous errno line is left out.
  EXPECT_EQ("", lineOf(report, "Previous errno:"));
  EXPECT_NE(std::string::npos, report.find("\n\nThe backtrace is:\n    "));
  EXPECT_EQ(report, e.toString());
  EXPECT_FALSE(e.getBacktraceLines().empty());
}

TEST(Exception, SourcePathShortening) {
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"/a/b/c/d/e", "/d/e"},     {"thread.cpp", "thread.cpp"}, {"/a/b", "/a/b"},
      {"C:\\x\\y\\z\\f.cpp", "\\z\\f.cpp"}, {"/a/b/c", "/a/b/c"},
  };
  // Backslashes count as separators too, and a name with no separator comes back unchanged.
  for (const Case& c : cases)
    EXPECT_EQ(c.shown, T::Exception::shortenPath(c.file)) << c.file;
  T::Exception noLine("f", "/a/b/c/d/e", 0, std::string("x"));
  EXPECT_EQ("Source file name:   /d/e", lineOf(noLine.toString(), "Source file name:"));
  T::Exception noFile("", "", 0, std::string("x"));
  EXPECT_EQ("", lineOf(noFile.toString(), "Source file name:"));
  EXPECT_EQ("", lineOf(noFile.toString(), "Function name:"));
}

TEST(Exception, ThrowMacroAndCatchByClass) {
  try {
    // T_THROW records the calling function and __FILE__, which the catch block checks.
    T_THROW(Holder::ClosedException, "closed %d", 5);
  } catch (const Holder::Exception& e) {
    EXPECT_STREQ("closed 5", e.what());
    EXPECT_EQ("(anonymous namespace)::Holder::ClosedException", e.getType());
    EXPECT_NE(std::string::npos, e.getFunction().find("ThrowMacroAndCatchByClass"));
    EXPECT_EQ(__FILE__, e.getFile());
    return;
  }
  FAIL() << "not caught";
}

TEST(Exception, CopyKeepsEverything) {
  Holder::Exception e("f", "/a/b/c/d", 9, 13, "open()");
  // The copy must reproduce both the report and the captured backtrace lines.
  Holder::Exception copy(e);
  EXPECT_EQ(e.toString(), copy.toString());
  EXPECT_EQ(e.getBacktraceLines(), copy.getBacktraceLines());
}

TEST(Exception, Demangle) {
  // Text that is not a mangled name is returned unchanged, and so is an empty string.
  EXPECT_EQ("hello", T::demangle("hello"));
  EXPECT_EQ("std::runtime_error", T::demangle(typeid(std::runtime_error).name()));
  EXPECT_EQ("", T::demangle(""));
}

TEST(Exception, DemangleFrame) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"./prog(_ZN1T9ExceptionD2Ev+0x1f) [0x5555]", "./prog(T::Exception::~Exception()+0x1f) [0x5555]"},
      {"./prog(+0x1234) [0x5555]", "./prog(+0x1234) [0x5555]"},
      {"./prog(main) [0x5555]", "./prog(main) [0x5555]"},
      {"[0x7f00]", "[0x7f00]"},
      {"", ""},
      {"1   agent   0x00000001000a1b2c _ZN1T9ExceptionD2Ev + 44", "1   agent   0x00000001000a1b2c T::Exception::~Exception() + 44"},
      {"2   agent   0x0000ABCD _ZN1T9ExceptionD2Ev + 4", "2   agent   0x0000ABCD _ZN1T9ExceptionD2Ev + 4"},
      {"3   agent   0x1f notmangled + 4", "3   agent   0x1f notmangled + 4"},
  };
  // Frames in the "(symbol+offset)" form, and the listed space-separated form ending in " +
  // offset", have their mangled symbol replaced. Every other listed frame comes back unchanged.
  for (const Case& c : cases)
    EXPECT_EQ(c.out, T::demangleFrame(c.in)) << c.in;
}

TEST(Exception, Backtrace) {
  // Skipping 100 frames leaves nothing. With 0 skipped, the frame of getBacktrace itself is
  // present and demangled.
  EXPECT_TRUE(T::getBacktrace(100).empty());
  std::vector<std::string> frames = T::getBacktrace(0);
  ASSERT_FALSE(frames.empty());
  bool named = false;
  for (const std::string& f : frames)
    named = named || f.find("T::getBacktrace") != std::string::npos;
  EXPECT_TRUE(named) << frames[0];
}

TEST(Exception, ErrnoStrings) {
  EXPECT_EQ(std::strerror(EINVAL), getErrnoString(EINVAL));
  std::string unknown = getErrnoString(99999);
  // An unknown code still yields text, with no trailing space.
  EXPECT_FALSE(unknown.empty());
  EXPECT_NE(' ', unknown.back());
  // Here the Win32 variant gives the same text as the errno variant for ENOENT.
  EXPECT_EQ(getErrnoString(ENOENT), getWin32ErrorString(ENOENT));
}

} // namespace
