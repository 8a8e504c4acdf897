// labels: asan tsan
#include "utils/string_converter.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Each case goes through both the C-string and the std::string overloads, so the two must agree.
// The empty string counts as valid, and a null pointer is rejected rather than dereferenced. A
// default-constructed converter is expected to report a UTF-8 multibyte charmap, which the
// default_multibyte tests below rely on.
TEST(StringConverter, IsUtf8) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true},        {"\xc3\xa9", true},        {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc0\x80", false},    {"\x80", false},           {"\xe2\x82", false},     {"\xff", false},
      {"\xfe", false},        {"\xc3\x41", false},       {"", true},              {"\xc1\xbf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, StringConverter::is_utf8(c.text)) << c.text;
    EXPECT_EQ(c.valid, StringConverter::is_utf8(std::string(c.text)));
  }
  EXPECT_FALSE(StringConverter::is_utf8(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(StringConverter().multibyte_charmap_is_utf8());
}

TEST(StringConverter, DefaultMultibyteIsACheck) {
  StringConverter sc;
  std::string out = "untouched";
  // On invalid input the call fails and leaves the output string exactly as it was. It does not
  // clear it or write partial output.
  EXPECT_FALSE(sc.default_multibyte_to_utf8(std::string("\xff"), out));
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(sc.default_multibyte_to_utf8("caf\xc3\xa9", out));
  EXPECT_EQ("caf\xc3\xa9", out);
  std::string inPlace = "ok";
  EXPECT_TRUE(sc.default_multibyte_to_utf8(inPlace));

  // The buffer overload needs room for the terminator. In six bytes, "123456" needs seven and
  // fails, while "12345" fits exactly.
  char buffer[6];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(sc.default_multibyte_to_utf8("123456", buffer, sizeof buffer));
  EXPECT_TRUE(sc.default_multibyte_to_utf8(std::string("12345"), buffer, sizeof buffer));
  EXPECT_STREQ("12345", buffer);
  EXPECT_TRUE(sc.default_multibyte_to_utf8("ab", buffer, sizeof buffer));
  // The buffer still held "12345" before this call, so comparing all six bytes shows that
  // everything after "ab" is zero-filled, not merely NUL-terminated.
  EXPECT_EQ(0, std::memcmp("ab\0\0\0\0", buffer, 6));
  // The in-place buffer form accepts a buffer holding a terminated string. It fails when no NUL
  // lies within the given length, or when the output buffer is null.
  EXPECT_TRUE(sc.default_multibyte_to_utf8(buffer, sizeof buffer));
  char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_FALSE(sc.default_multibyte_to_utf8(unterminated, sizeof unterminated));
  EXPECT_FALSE(sc.default_multibyte_to_utf8("x", nullptr, 4));
}

TEST(StringConverter, WideRoundTrip) {
  StringConverter sc;
  std::wstring wide;
  // The conversion must round-trip exactly in both directions. Invalid UTF-8 and a null pointer
  // fail.
  ASSERT_TRUE(sc.utf8_multibyte_to_wide("a\xc3\xa9\xe2\x82\xac", wide));
  EXPECT_EQ(std::wstring(L"a\u00e9\u20ac"), wide);
  std::string back;
  ASSERT_TRUE(sc.wide_to_utf8_multibyte(wide, back));
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac", back);
  EXPECT_FALSE(sc.utf8_multibyte_to_wide("\xff", wide));
  EXPECT_FALSE(sc.utf8_multibyte_to_wide(static_cast<const char*>(nullptr), wide));

  char buffer[4];
  // With four bytes, "abcd" plus its terminator needs five and fails, while "abc" fits. Even an
  // empty string needs one byte, so a size of zero fails.
  EXPECT_FALSE(sc.wide_to_utf8_multibyte(L"abcd", buffer, sizeof buffer));
  EXPECT_TRUE(sc.wide_to_utf8_multibyte(L"abc", buffer, sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  EXPECT_TRUE(sc.wide_to_utf8_multibyte(L"", buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_FALSE(sc.wide_to_utf8_multibyte(L"", buffer, 0));
  EXPECT_TRUE(sc.wide_to_utf8_multibyte(L"", back));
  EXPECT_EQ("", back);
}

TEST(StringConverter, CaseConversion) {
  StringConverter sc;
  struct Case {
    std::string in, upper, lower;
  } cases[] = {
      {"Host-1", "HOST-1", "host-1"},
      {"caf\xc3\xa9", "CAF\xc3\x89", "caf\xc3\xa9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // Case mapping covers the non-ASCII letter as well as ASCII, and leaves digits and punctuation
    // alone. Empty input succeeds with empty output.
    EXPECT_TRUE(sc.utf8_multibyte_to_upper(c.in, out));
    EXPECT_EQ(c.upper, out);
    EXPECT_TRUE(sc.utf8_multibyte_to_lower(c.in, out));
    EXPECT_EQ(c.lower, out);
  }
  std::string out = "kept";
  EXPECT_FALSE(sc.utf8_multibyte_to_upper("\xff", out));
}

TEST(StringConverter, ConcurrentConversions) {
  // One converter is shared by four threads with no locking in the test, 200 calls each. Every
  // call on the shared instance must give the same upper-cased result.
  StringConverter shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        EXPECT_TRUE(shared.utf8_multibyte_to_upper("na\xc3\xafve", out));
        EXPECT_EQ("NA\xc3\x8fVE", out);
      }
    });
  for (std::thread& t : threads)
    t.join();
}

} // namespace
