// labels: asan
#include "utils/ttypes.h"

#include "utils/exception.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

// The trimmed set is ASCII whitespace, including vertical tab, form feed and carriage return; the
// byte 0xA0 is kept. The casts pick the overloads that return a copy, while the non-const call
// trims in place.
TEST(TTypes, Trim) {
  struct Case {
    std::string in, l, r, both;
  } cases[] = {
      {" \t ", "", "", ""},
      {"  a b \n", "a b \n", "  a b", "a b"},
      {"\xa0x", "\xa0x", "\xa0x", "\xa0x"},
      {"\v\f\rx\r", "x\r", "\v\f\rx", "x"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.l, T::ltrim(static_cast<const std::string&>(c.in)));
    EXPECT_EQ(c.r, T::rtrim(static_cast<const std::string&>(c.in)));
    EXPECT_EQ(c.both, T::trim(static_cast<const std::string&>(c.in)));
    std::string inPlace = c.in;
    T::trim(inPlace);
    EXPECT_EQ(c.both, inPlace);
  }
}

// The string is cut at the first '.', not the last, both in the returned string and in s itself; a
// leading '.' leaves nothing.
TEST(TTypes, RtrimAtCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {{"host.example.com", "host"}, {"host", "host"}, {".hidden", ""}, {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(c.out, T::rtrim(s, '.'));
    EXPECT_EQ(c.out, s);
  }
}

TEST(TTypes, CaseConversion) {
  EXPECT_EQ("abc-1z", T::tolower(std::string("AbC-1Z")));
  EXPECT_EQ("ABC-1Z", T::toupper(std::string("abc-1z")));
  std::string s = "MiXeD";
  T::tolower(s);
  EXPECT_EQ("mixed", s);
  EXPECT_EQ(L"abc", T::tolower(std::wstring(L"ABC")));
  EXPECT_EQ(L"ABC", T::toupper(std::wstring(L"abc")));
}

// Only ASCII A to Z is lowered; bytes 0xC0 through 0xDE pass through unchanged.
TEST(TTypes, Rfc6762Lower) {
  std::string in = "AZaz09-_.";
  for (int b = 0xC0; b <= 0xDE; ++b)
    in += static_cast<char>(b);
  std::string expected = "azaz09-_.";
  for (int b = 0xC0; b <= 0xDE; ++b)
    expected += static_cast<char>(b);
  EXPECT_EQ(expected, T::rfc_6762_tolower(static_cast<const std::string&>(in)));
}

// The dump opens with the byte count and the capacity. It then prints rows of 16 bytes, each with
// a hex offset, the hex bytes and a text column where non-printable bytes show as '.'. A short
// last row is padded to full width.
TEST(TTypes, HexDumpLayout) {
  T::Payload p(20);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(i);
  p[0] = 0x41;
  p[1] = 0x0a;
  p.shrink_to_fit();
  const std::string border = "+---------------------------------------------------------+------------------+";
  std::string expected = "20 bytes (capacity is " + std::to_string(p.capacity()) + " bytes):\n" + border + "\n" +
                         "| 0x0000: 41 0a 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | A............... |\n"
                         "| 0x0010: 10 11 12 13                                     | ....             |\n" +
                         border;
  EXPECT_EQ(expected, T::hexDump(p, 20, 0));
  EXPECT_EQ(expected, T::hexDump(p.data(), 20, 0));
  // Every row is as wide as the border line.
  EXPECT_EQ(border.size(), std::string("| 0x0000: 41 0a 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | A............... |").size());
}

TEST(TTypes, HexDumpMaskAndBounds) {
  T::Payload p = {0x41, 0x42};
  // The mask is XORed into the hex column only: 0x41 ^ 0xff is 0xbe and 0x42 ^ 0xff is 0xbd, while
  // the text column still reads AB.
  std::string masked = T::hexDump(p, 2, 0xff);
  EXPECT_NE(std::string::npos, masked.find("| 0x0000: be bd "));
  EXPECT_NE(std::string::npos, masked.find(" | AB "));
  // A length of 0 gives an empty string, and a length past the payload's size throws.
  EXPECT_EQ("", T::hexDump(p, 0, 0));
  EXPECT_THROW(T::hexDump(p, 3, 0), T::Exception);
  // Spare capacity is never read.
  T::Payload spare;
  spare.reserve(64);
  spare.push_back(1);
  try {
    T::hexDump(spare, 2, 0);
    FAIL();
  } catch (const T::Exception& e) {
    // The limit reported is the element count of 1, not the 64 bytes reserved.
    EXPECT_STREQ("cannot dump 2 bytes from a payload buffer with a capacity of only 1 bytes", e.what());
  }
  EXPECT_EQ("", T::hexDump(nullptr, 0, 0));
}

// The unit follows the size of the gap: seconds up to 180, minutes up to 7200 and hours up to
// 172800, then days, weeks, months and years. Counts are rounded down, so 7201 seconds gives 2
// hours. Past 157784630 seconds the text is "a long time".
TEST(TTypes, ApproximateTime) {
  const long now = 1700000000;
  struct Case {
    long offset;
    const char* text;
  } cases[] = {
      {-1, "1 second ago"},          {0, "0 seconds ago"},          {181, "in 3 minutes"},
      {-180, "180 seconds ago"},     {-7200, "120 minutes ago"},    {-7201, "2 hours ago"},
      {172800, "in 48 hours"},       {-172801, "2 days ago"},       {-1209601, "2 weeks ago"},
      {-5443201, "2 months ago"},    {-63113833, "1 years ago"},    {-157784630, "5 years ago"},
      {-157784631, "a long time ago"}, {157784631, "in a long time"}, {2, "in 2 seconds"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, T::approximateTime(now + c.offset, now)) << c.offset;
  // The gap between these extremes does not fit in a long, yet the direction must still come out
  // right.
  EXPECT_EQ("a long time ago", T::approximateTime(LONG_MIN, LONG_MAX));
  EXPECT_EQ("in a long time", T::approximateTime(LONG_MAX, LONG_MIN));
  // The one-argument forms compare against the current time; 1000000000 seconds back is past the
  // five-year limit.
  long past = static_cast<long>(::time(nullptr)) - 100000000L * 10;
  EXPECT_EQ("a long time ago", T::approximateTime(past));
  timeval tv{past, 0};
  EXPECT_EQ("a long time ago", T::approximateTime(tv));
}

} // namespace
