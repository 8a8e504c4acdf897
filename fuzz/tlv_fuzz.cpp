// libFuzzer target: the TLV parser of gateway metadata replies.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/tjson.h"
#include "utils/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> tlvs(data, data + size);
    T::JsonWrapper out;
    const bool parsed = T::Tlv::ParseTLV(tlvs, out);
    if (!parsed && !out.isNull() && !out.empty()) {
        __builtin_trap();  // members without a parsed record
    }
    if (out.isMember("3") && out["3"]["icmp_err"].asString().size() != 36) {
        __builtin_trap();
    }
    uint32_t value = 0;
    for (int offset = -1; offset <= static_cast<int>(size); offset += 7) {
        T::Tlv::readInt32Byte(tlvs, offset, value);
    }
    return 0;
}
