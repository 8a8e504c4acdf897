/*
 * Holds a finished digest and renders it as hex or base64. Also supplies the base64 alphabet, a
 * decode table built at compile time, and block coders that turn up to three bytes into four
 * characters and back. Subclasses fill digest_ through complete(); each rendering calls complete()
 * first and caches its text.
 */
#include "utils/hash.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its value; -1 for anything outside the alphabet (the zero byte and "=" included).
constexpr std::array<int8_t, 256> makeDecodeTable() {
  // Every entry starts at -1 so that only the 64 alphabet characters decode. Any uint8_t is a
  // valid index, so lookups need no range check.
  std::array<int8_t, 256> table{};
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

} // namespace

Hash::Hash() {}

Hash::~Hash() {}

std::string Hash::digestHex() {
  complete();
  // Built on the first call and then returned as is.
  if (hex_.empty()) {
    static const char digits[] = "0123456789abcdef";
    // Clamped so that a subclass length above kMaxDigest cannot read past digest_. Each byte gives
    // two digits, high nibble first: 0xA7 gives "a7".
    size_t length = digestLength_ < kMaxDigest ? digestLength_ : kMaxDigest;
    for (size_t i = 0; i < length; ++i) {
      hex_ += digits[digest_[i] >> 4];
      hex_ += digits[digest_[i] & 0x0f];
    }
  }
  return hex_;
}

std::string Hash::digestBase64() {
  complete();
  if (base64_.empty()) {
    size_t length = digestLength_ < kMaxDigest ? digestLength_ : kMaxDigest;
    base64Encode(std::vector<uint8_t>(digest_, digest_ + length), base64_);
  }
  return base64_;
}

void Hash::encodeBase64Block(uint8_t* in, uint8_t* out, size_t count) {
  if (in == nullptr || out == nullptr || count == 0)
    return;
  if (count > 3)
    count = 3;
  // Missing bytes count as zero, and their output characters become "=". For "M" (0x4D, count 1)
  // the six-bit values are 19 and 16, giving "TQ==".
  uint8_t b[3] = {0, 0, 0};
  for (size_t i = 0; i < count; ++i)
    b[i] = in[i];
  out[0] = kAlphabet[b[0] >> 2];
  out[1] = kAlphabet[((b[0] & 0x03) << 4) | (b[1] >> 4)];
  out[2] = count > 1 ? kAlphabet[((b[1] & 0x0f) << 2) | (b[2] >> 6)] : '=';
  out[3] = count > 2 ? kAlphabet[b[2] & 0x3f] : '=';
}

size_t Hash::decodeBase64Block(uint8_t* in, uint8_t* out) {
  int v0 = kDecode[in[0]];
  int v1 = kDecode[in[1]];
  int v2 = kDecode[in[2]];
  int v3 = kDecode[in[3]];
  // "=" passes only in the last two places. After a third "=", the fourth character is checked but
  // not used, so "TQ=A" gives the single byte 0x4D.
  if (v0 < 0 || v1 < 0 || (v2 < 0 && in[2] != '=') || (v3 < 0 && in[3] != '='))
    T_THROW(Hash::Exception, "invalid base64!");
  out[0] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
  if (in[2] == '=')
    return 1;
  out[1] = static_cast<uint8_t>(((v1 & 0x0f) << 4) | (v2 >> 2));
  if (in[3] == '=')
    return 2;
  out[2] = static_cast<uint8_t>(((v2 & 0x03) << 6) | v3);
  return 3;
}

int base64Encode(const std::vector<uint8_t>& in, std::string& out) {
  // Each group of up to three bytes becomes four characters, so 5 bytes reserve (5+2)/3*4 = 8
  // more.
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint8_t block[3] = {0, 0, 0};
    size_t count = in.size() - i < 3 ? in.size() - i : 3;
    for (size_t k = 0; k < count; ++k)
      block[k] = in[i + k];
    uint8_t chars[4];
    Hash::encodeBase64Block(block, chars, count);
    out.append(reinterpret_cast<const char*>(chars), 4);
  }
  return 0;
}

int base64Decode(const std::string& in, std::vector<uint8_t>& out) {
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    uint8_t group[4] = {0, 0, 0, 0};
    size_t gathered = 0;
    for (; gathered < 4; ++gathered) {
      // Only one line feed is skipped before each character; a second one in a row is taken as
      // data and fails the decode.
      if (i < n && in[i] == '\n')
        ++i;
      if (i >= n)
        break;
      group[gathered] = static_cast<uint8_t>(in[i++]);
    }
    if (gathered == 0)
      break;
    uint8_t bytes[3];
    // A trailing group of one to three characters is zero-filled, and the zero byte decodes to -1,
    // so such a group throws.
    size_t count = Hash::decodeBase64Block(group, bytes);
    out.insert(out.end(), bytes, bytes + count);
  }
  return 0;
}
