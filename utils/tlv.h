// T::Tlv: encoder and parser of the type-length-value records of flow metadata,
// plus the big-endian byte writers that build the metadata block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/tjson.h"

// Record types of the flow metadata.
enum MetadataTlvType : uint16_t {
    TLV_TOKEN = 1,
    TLV_FLOW_TUPLE = 2,
    TLV_ICMP_ERROR = 3,
    TLV_SEQUENCE_NUMBER = 4,
    TLV_KEEP_ALIVE = 5,
    TLV_FLOW_ACK = 6,
    TLV_DROP = 7,
    TLV_ENCRYPTION = 8,
};

namespace T {

// Records: type (2 bytes), value length (2 bytes), value; big-endian, unaligned.
// Every operation works on the vectors passed to it.
class Tlv {
public:
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kMaxValueLength = 0xFFFF;

    // Each encoder makes out exactly the record and returns its size.
    // Type 1, the token's bytes; an empty token or one over 65,535 bytes is
    // refused: out becomes 4 zero-filled bytes and 0 is returned.
    static int encodeType1(std::vector<uint8_t>& out, std::string token);
    // Type 2, the IPv4 flow tuple (13 bytes). An address text that does not
    // convert is written as 0.0.0.0 (and logged).
    static int encodeType2(std::vector<uint8_t>& out, std::string& srcIp, std::string& dstIp, uint16_t sport,
                           uint16_t dport, uint8_t proto);
    // Type 4, a 32-bit sequence number.
    static int encodeType4(std::vector<uint8_t>& out, uint32_t value);
    // Type 5, keep-alive marker (no value).
    static int encodeType5(std::vector<uint8_t>& out);
    // Type 8, encryption marker (no value).
    static int encodeType8(std::vector<uint8_t>& out);

    // Inserts record before position offset of dst; an offset outside
    // [0, dst.size()] changes nothing (and is logged).
    static void setSerializeTlv(std::vector<uint8_t> record, int offset, std::vector<uint8_t>& dst);

    // Byte writers: write at offset of a buffer that is already large enough and
    // return the bytes written; a write that would leave the buffer writes
    // nothing and returns 0 (and is logged).
    static int putInt32Byte(std::vector<uint8_t>& buf, int offset, uint32_t value);
    static int putInt16Byte(std::vector<uint8_t>& buf, int offset, uint16_t value);
    static int putInt8Byte(std::vector<uint8_t>& buf, int offset, uint8_t value);
    static int putBufferByte(std::vector<uint8_t>& buf, int offset, std::vector<uint8_t> bytes);
    static int putStringByte(std::vector<uint8_t>& buf, int offset, std::string text);
    // Reads 4 bytes big-endian at offset into value and returns 4; when they are
    // not all there value is left unchanged and 0 is returned.
    static int readInt32Byte(std::vector<uint8_t> buf, int offset, uint32_t& value);

    // Adds the records it knows (types 3, 6, 7) to the root object of out as
    // members named by the decimal type. Stops at the first record that is
    // malformed, unknown or cut short. True when at least one record was parsed.
    static bool ParseTLV(std::vector<uint8_t>& tlvs, T::JsonWrapper& out);
};

} // namespace T
