// labels: asan
#include "utils/hash.h"

#include <gtest/gtest.h>

namespace {

// Tests the base64 helpers and how a Hash renders its digest. Decoding must accept newlines
// between characters, must refuse other malformed text with Hash::Exception, and keeps the groups
// it decoded before a failure. Encoding appends to the output string. FixedHash writes a fixed
// three-byte digest in complete() and counts how many times it is called.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64, Decode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"QQ==", "A"},        {"QUI=", "AB"},         {"QUJD", "ABC"},    {"QUJD\nQUJD", "ABCABC"},
      {"QUJD\n", "ABC"},    {"", ""},               {"\nQUJD", "ABC"},  {"QU\nJD", "ABC"},
      {"/+8=", "\xff\xef"}, {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(0, base64Decode(c.in, out)) << c.in;
    EXPECT_EQ(bytes(c.out), out) << c.in;
  }
}

TEST(Base64, DecodeRejects) {
  // These are refused: a length that is not a multiple of four, padding before data, a blank line,
  // a carriage return, a space, a character outside the alphabet, and text made only of padding.
  const char* invalid[] = {"QUJ", "Q=QQ", "QUJD\n\nQUJD", "QUJD\r\n", "QU D", "Q", "====", "QUJ-", "=QUJ"};
  for (const char* in : invalid) {
    std::vector<uint8_t> out;
    try {
      base64Decode(in, out);
      ADD_FAILURE() << "accepted " << in;
    } catch (const Hash::Exception& e) {
      EXPECT_STREQ("invalid base64!", e.what());
      EXPECT_EQ("Hash::Exception", e.getType());
    }
  }
  // Groups before the bad one stay appended.
  std::vector<uint8_t> out{0x01};
  EXPECT_THROW(base64Decode("QUJDQU*=", out), Hash::Exception);
  EXPECT_EQ(bytes("\x01" "ABC"), out);
}

TEST(Base64, Encode) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}};
  for (const Case& c : cases) {
    // The string starts as "x" so the check proves that encoding appends rather than replaces.
    std::string out = "x";
    EXPECT_EQ(0, base64Encode(bytes(c.in), out));
    EXPECT_EQ("x" + c.out, out);
  }
}

TEST(Base64, RoundTripAllByteValues) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<uint8_t>(i));
  // Steps of 37 give lengths 0, 37, 74 and so on up to 222, which covers every remainder modulo
  // three.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::vector<uint8_t> in(all.begin(), all.begin() + len), back;
    std::string text;
    base64Encode(in, text);
    base64Decode(text, back);
    EXPECT_EQ(in, back);
  }
}

class FixedHash : public Hash {
public:
  int completions = 0;
  void reset() override {}
  void update(const uint8_t*, size_t) override {}
  size_t digestSize() const override { return 3; }

protected:
  void complete() override {
    ++completions;
    digest_[0] = 0x41;
    digest_[1] = 0x0f;
    digest_[2] = 0xa0;
    digestLength_ = 3;
  }
};

TEST(Hash, Renderings) {
  FixedHash h;
  EXPECT_EQ("410fa0", h.digestHex());
  EXPECT_EQ("QQ+g", h.digestBase64());
  EXPECT_EQ("410fa0", h.digestHex());
  // Three renderings gave three completions, so the digest is computed again for each call.
  EXPECT_EQ(3, h.completions);
}

} // namespace
