/*
 * Writes and reads type-length-value records whose 2-byte type and 2-byte length are big-endian.
 * Each encoder resizes out to the whole record, writes the header with writeHeader and then fills
 * the value. The byte writers and readInt32Byte check every access with fits() before touching the
 * vector. ParseTLV walks the records one after another, adds the supported ones to a JSON object,
 * and stops at the first record it cannot use.
 */
#include "utils/tlv.h"

#include <arpa/inet.h>

#include <cstring>

#include "utils/log.h"

namespace {

LogSource logger("TLV", nullptr);

// Requires out to hold at least kHeaderSize bytes; every caller resizes before calling.
void writeHeader(std::vector<uint8_t>& out, uint16_t type, uint16_t length) {
    out[0] = static_cast<uint8_t>(type >> 8);
    out[1] = static_cast<uint8_t>(type);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

// Big-endian: bytes 0x00 0x06 give 6.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::string dotted(const uint8_t* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
}

// inet_pton stores the address in network order, so copying its 4 bytes puts them on the wire in
// written order. A failed conversion writes four zero bytes.
void putAddress(uint8_t* dst, const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        TLOG(logger, LL_ERROR, "Invalid IPv4 address in flow tuple: " << text);
        addr.s_addr = 0;
    }
    std::memcpy(dst, &addr, 4);
}

// True when n bytes fit at offset of a buffer of size bytes.
bool fits(size_t size, int offset, size_t n) {
    // Checks offset <= size before subtracting, so size - offset cannot wrap. With size 10 and
    // offset 8, n 2 fits and n 3 does not. n 0 at offset == size is true, which lets
    // setSerializeTlv append at the end.
    return offset >= 0 && static_cast<size_t>(offset) <= size && n <= size - static_cast<size_t>(offset);
}

bool checkWrite(const std::vector<uint8_t>& buf, int offset, size_t n) {
    if (fits(buf.size(), offset, n)) {
        return true;
    }
    TLOG(logger, LL_ERROR,
         "Write of " << n << " bytes at offset " << offset << " outside a buffer of " << buf.size() << " bytes");
    return false;
}

} // namespace

namespace T {

int Tlv::encodeType1(std::vector<uint8_t>& out, std::string token) {
    // The limit keeps the token length representable in the 16-bit length field.
    if (token.empty() || token.size() > kMaxValueLength) {
        TLOG(logger, LL_ERROR, "Invalid Travo Token");
        out.assign(kHeaderSize, 0);
        return 0;
    }
    out.resize(kHeaderSize + token.size());
    writeHeader(out, TLV_TOKEN, static_cast<uint16_t>(token.size()));
    std::memcpy(out.data() + kHeaderSize, token.data(), token.size());
    return static_cast<int>(out.size());
}

int Tlv::encodeType2(std::vector<uint8_t>& out, std::string& srcIp, std::string& dstIp, uint16_t sport,
                     uint16_t dport, uint8_t proto) {
    // The 13 value bytes are two 4-byte addresses, two 2-byte ports and a 1-byte protocol.
    out.resize(kHeaderSize + 13);
    writeHeader(out, TLV_FLOW_TUPLE, 13);
    uint8_t* v = out.data() + kHeaderSize;
    putAddress(v, srcIp);
    putAddress(v + 4, dstIp);
    v[8] = static_cast<uint8_t>(sport >> 8);
    v[9] = static_cast<uint8_t>(sport);
    v[10] = static_cast<uint8_t>(dport >> 8);
    v[11] = static_cast<uint8_t>(dport);
    v[12] = proto;
    return static_cast<int>(out.size());
}

int Tlv::encodeType4(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(kHeaderSize + 4);
    writeHeader(out, TLV_SEQUENCE_NUMBER, 4);
    // Always fits, since out was just sized to header plus 4 bytes.
    putInt32Byte(out, kHeaderSize, value);
    return static_cast<int>(out.size());
}

int Tlv::encodeType5(std::vector<uint8_t>& out) {
    out.resize(kHeaderSize);
    writeHeader(out, TLV_KEEP_ALIVE, 0);
    return static_cast<int>(out.size());
}

int Tlv::encodeType8(std::vector<uint8_t>& out) {
    out.resize(kHeaderSize);
    writeHeader(out, TLV_ENCRYPTION, 0);
    return static_cast<int>(out.size());
}

void Tlv::setSerializeTlv(std::vector<uint8_t> record, int offset, std::vector<uint8_t>& dst) {
    if (record.empty()) {
        return;
    }
    // n is 0 here, so only the offset is checked; offset == dst.size() appends the record.
    if (!fits(dst.size(), offset, 0)) {
        TLOG(logger, LL_ERROR, "Insert offset " << offset << " outside a buffer of " << dst.size() << " bytes");
        return;
    }
    dst.insert(dst.begin() + offset, record.begin(), record.end());
}

int Tlv::putInt32Byte(std::vector<uint8_t>& buf, int offset, uint32_t value) {
    if (!checkWrite(buf, offset, 4)) {
        return 0;
    }
    // 0x01020304 is written as 01 02 03 04.
    buf[offset] = static_cast<uint8_t>(value >> 24);
    buf[offset + 1] = static_cast<uint8_t>(value >> 16);
    buf[offset + 2] = static_cast<uint8_t>(value >> 8);
    buf[offset + 3] = static_cast<uint8_t>(value);
    return 4;
}

int Tlv::putInt16Byte(std::vector<uint8_t>& buf, int offset, uint16_t value) {
    if (!checkWrite(buf, offset, 2)) {
        return 0;
    }
    buf[offset] = static_cast<uint8_t>(value >> 8);
    buf[offset + 1] = static_cast<uint8_t>(value);
    return 2;
}

int Tlv::putInt8Byte(std::vector<uint8_t>& buf, int offset, uint8_t value) {
    if (!checkWrite(buf, offset, 1)) {
        return 0;
    }
    buf[offset] = value;
    return 1;
}

int Tlv::putBufferByte(std::vector<uint8_t>& buf, int offset, std::vector<uint8_t> bytes) {
    if (!checkWrite(buf, offset, bytes.size())) {
        return 0;
    }
    if (!bytes.empty()) {
        std::memcpy(buf.data() + offset, bytes.data(), bytes.size());
    }
    return static_cast<int>(bytes.size());
}

int Tlv::putStringByte(std::vector<uint8_t>& buf, int offset, std::string text) {
    if (!checkWrite(buf, offset, text.size())) {
        return 0;
    }
    if (!text.empty()) {
        std::memcpy(buf.data() + offset, text.data(), text.size());
    }
    return static_cast<int>(text.size());
}

// The buffer is taken by value, so each call copies it.
int Tlv::readInt32Byte(std::vector<uint8_t> buf, int offset, uint32_t& value) {
    if (!fits(buf.size(), offset, 4)) {
        return 0;
    }
    const uint8_t* p = buf.data() + offset;
    value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
            (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return 4;
}

bool Tlv::ParseTLV(std::vector<uint8_t>& tlvs, T::JsonWrapper& out) {
    if (tlvs.empty()) {
        return false;
    }
    // A null out is turned into an object by the first operator[] write below.
    if (!out.isNull() && !out.isObject()) {
        TLOG(logger, LL_ERROR, "TLV target is not a JSON object");
        return false;
    }
    const size_t size = tlvs.size();
    const uint8_t* base = tlvs.data();
    bool parsed = false;
    size_t o = 0;
    while (o < size) {
        // A tail of 1 to 3 bytes cannot hold a header. It stops the walk but keeps whatever was
        // already parsed.
        if (size - o < kHeaderSize) {
            TLOG(logger, LL_ERROR, "Invalid TLV (" << size - o << " bytes left, too short for a record header)");
            break;
        }
        const uint16_t type = read16(base + o);
        const uint16_t length = read16(base + o + 2);
        TLOG(logger, LL_DEBUG, "TLV   Type: " << type << "   Length: " << length);
        // This is size_t arithmetic with o < size and length at most 65,535, so it cannot wrap.
        // Each case compares end with size before reading the value.
        const size_t end = o + kHeaderSize + length;
        const uint8_t* v = base + o + kHeaderSize;
        bool valid = false;
        switch (type) {
        case TLV_DROP:
            // The length must match exactly and the whole value must be present. A repeated record
            // type overwrites the member written by the earlier one.
            if (length == 1 && end <= size) {
                out["7"]["drop_reason"] = Json::Int(v[0]);
                valid = true;
            }
            break;
        case TLV_FLOW_ACK:
            if (length == 9 && end <= size) {
                Json::Value& ack = out["6"];
                // The value layout is a 4-byte address, then source port, destination port and
                // protocol: 4 + 2 + 2 + 1 = 9 bytes.
                ack["dest_ip"] = dotted(v);
                ack["source_port"] = Json::Int(read16(v + 4));
                ack["dest_port"] = Json::Int(read16(v + 6));
                ack["protocol"] = Json::Int(v[8]);
                valid = true;
            }
            break;
        case TLV_ICMP_ERROR:
            // 40 bytes is a 4-byte source address followed by a 36-byte message.
            if (length == 40 && end <= size) {
                Json::Value& icmp = out["3"];
                icmp["src_ip"] = dotted(v);
                // The message bytes may hold zeros: keep all 36 of them.
                const char* msg = reinterpret_cast<const char*>(v + 4);
                icmp["icmp_err"] = Json::Value(msg, msg + 36);
                valid = true;
            }
            break;
        default:
            TLOG(logger, LL_ERROR, "Invalid TLV (or) TLV tag not supported");
            // Returns the progress so far, so members added by earlier records stay in out.
            // Example: a valid drop record followed by an unknown type returns true.
            return parsed;
        }
        if (!valid) {
            TLOG(logger, LL_ERROR, "Invalid TLV");
            return parsed;
        }
        parsed = true;
        // Moves to the next record header. For the 5-byte drop record 00 07 00 01 xx, o advances
        // by 5.
        o = end;
    }
    return parsed;
}

} // namespace T
