// Hash: abstract digest holder with hex/base64 renderings; hosts the base64 block coders
// and the whole-buffer base64Encode/base64Decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/exception.h"

class Hash {
public:
  T_EXCEPTION_CLASS(Exception);

  static constexpr size_t kMaxDigest = 32;

  Hash();
  virtual ~Hash();

  virtual void reset() = 0;
  virtual void update(const uint8_t* data, size_t length) = 0;
  virtual size_t digestSize() const = 0;

  // Complete the digest first, then render it (built once and cached).
  virtual std::string digestBase64();
  virtual std::string digestHex();

  // Encodes count (1 to 3) bytes of in into four characters of out, "=" padded.
  static void encodeBase64Block(uint8_t* in, uint8_t* out, size_t count);
  // Decodes four characters into up to three bytes; returns how many. Throws "invalid base64!".
  static size_t decodeBase64Block(uint8_t* in, uint8_t* out);

protected:
  // Completes the digest into digest_ / digestLength_.
  virtual void complete() = 0;

  uint8_t digest_[kMaxDigest] = {};
  size_t digestLength_ = 0;

private:
  std::string hex_;
  std::string base64_;
};

// Appends the base64 text of in (no line breaks); returns 0.
int base64Encode(const std::vector<uint8_t>& in, std::string& out);
// Appends the decoded bytes; one line feed may precede each character. Returns 0;
// throws Hash::Exception "invalid base64!" (bytes of earlier groups stay appended).
int base64Decode(const std::string& in, std::vector<uint8_t>& out);
