// Text decoders fed arbitrary bytes: base64, JSON, UTF-8 checks and conversions, hex dump.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/exception.h"
#include "utils/hash.h"
#include "utils/string_converter.h"
#include "utils/tjson.h"
#include "utils/ttypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte.
  if (size == 0)
    return 0;
  // The first byte picks the decoder, and the rest is the text.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 0x05 gives 5 % 4 = 1, which is the JSON case.
  switch (data[0] % 4) {
  case 0: {
    std::vector<uint8_t> out;
    // Decode failures throw Hash::Exception and are ignored. Otherwise the decoded bytes are
    // encoded again.
    try {
      base64Decode(text, out);
      std::string again;
      base64Encode(out, again);
    } catch (const Hash::Exception&) {
    }
    break;
  }
  case 1:
    try {
      T::JsonWrapper json(text);
      json.formatAsString();
      json.formatAsText();
    } catch (const T::Exception&) {
    }
    break;
  case 2: {
    StringConverter sc;
    std::wstring wide;
    std::string back;
    // Only text that passes the UTF-8 check is converted to wide and back. Upper-casing runs on
    // any text.
    if (StringConverter::is_utf8(text) && sc.utf8_multibyte_to_wide(text, wide))
      sc.wide_to_utf8_multibyte(wide, back);
    sc.utf8_multibyte_to_upper(text, back);
    break;
  }
  default: {
    // The hex dump covers the whole input, selector byte included, with that byte as its third
    // argument.
    T::Payload payload(data, data + size);
    T::hexDump(payload, payload.size(), data[0]);
    T::trim(text);
    break;
  }
  }
  return 0;
}
