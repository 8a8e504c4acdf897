// labels: asan
#include "utils/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

using Bytes = std::vector<uint8_t>;
using T::Tlv;

// Each encoder replaces the buffer's contents with exactly one record and returns its size. A
// record is a big-endian 2-byte type, a 2-byte value length, then the value, so the 10-byte buffer
// shrinks to 4 bytes here.
TEST(TlvTest, EncodersWriteExactRecords) {
    Bytes out(10, 0xff);
    EXPECT_EQ(4, Tlv::encodeType5(out));
    EXPECT_EQ((Bytes{0x00, 0x05, 0x00, 0x00}), out);

    EXPECT_EQ(4, Tlv::encodeType8(out));
    EXPECT_EQ((Bytes{0x00, 0x08, 0x00, 0x00}), out);

    // Type 4 carries a 4-byte big-endian value, so the length field reads 4 and the record is 8
    // bytes.
    EXPECT_EQ(8, Tlv::encodeType4(out, 1));
    EXPECT_EQ((Bytes{0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}), out);

    std::string src = "10.0.0.2";
    std::string dst = "203.0.113.7";
    // The 13-byte value is source IPv4, destination IPv4, source port, destination port and
    // protocol: 51000 is 0xC738 and 443 is 0x01BB.
    EXPECT_EQ(17, Tlv::encodeType2(out, src, dst, 51000, 443, 6));
    EXPECT_EQ((Bytes{0x00, 0x02, 0x00, 0x0D, 0x0A, 0x00, 0x00, 0x02, 0xCB, 0x00, 0x71, 0x07, 0xC7, 0x38, 0x01, 0xBB,
                     0x06}),
              out);

    EXPECT_EQ(7, Tlv::encodeType1(out, "abc"));
    EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x03, 'a', 'b', 'c'}), out);
}

TEST(TlvTest, TokenLengthLimits) {
    Bytes out(20, 0xff);
    // 0xFFFF is the largest length the 16-bit field holds, giving a 65539-byte record.
    const std::string longest(0xFFFF, 't');
    EXPECT_EQ(0xFFFF + 4, Tlv::encodeType1(out, longest));
    EXPECT_EQ(0xFF, out[2]);
    EXPECT_EQ(0xFF, out[3]);

    // Refused: no record, four zero bytes.
    auto capture = LogCapture::install(LL_TRACE);
    // An empty token and one a byte past the limit are both refused. The call returns 0, the
    // buffer becomes four zero bytes and exactly one line is logged under TLV.
    for (const std::string& token : {std::string(), std::string(0x10000, 't')}) {
        capture->clear();
        out.assign(20, 0xff);
        EXPECT_EQ(0, Tlv::encodeType1(out, token));
        EXPECT_EQ(Bytes(4, 0), out);
        EXPECT_EQ(std::vector<std::string>{"Invalid Travo Token"}, capture->texts("TLV"));
    }
}

TEST(TlvTest, FlowTupleWithUnconvertibleAddressWritesZeros) {
    Bytes out;
    std::string src = "not-an-address";
    std::string dst = "10.1.2.3";
    // The record keeps its 17-byte size; only the unconvertible address turns into zeros.
    EXPECT_EQ(17, Tlv::encodeType2(out, src, dst, 1, 2, 17));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(out.begin() + 4, out.begin() + 8));
    EXPECT_EQ((Bytes{10, 1, 2, 3}), Bytes(out.begin() + 8, out.begin() + 12));
}

TEST(TlvTest, AssemblesABlock) {
    Bytes block(6, 0);
    int offset = 0;
    // Each writer returns the number of bytes it wrote, so the running sum tracks the next free
    // offset.
    offset += Tlv::putInt32Byte(block, offset, 0xA1B2C3D4);
    offset += Tlv::putInt8Byte(block, offset, 0x7F);
    offset += Tlv::putInt8Byte(block, offset, 0x01);
    EXPECT_EQ(6, offset);
    EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0x7F, 0x01}), block);

    Bytes rec;
    int n = Tlv::encodeType5(rec);
    // setSerializeTlv inserts the record at offset 4 and shifts the last two bytes back, so the
    // block grows from 6 to 10 bytes.
    Tlv::setSerializeTlv(rec, 4, block);
    EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x05, 0x00, 0x00, 0x7F, 0x01}), block);
    EXPECT_EQ(4, n);

    // An empty record inserts nothing, and an offset equal to the size appends.
    Tlv::setSerializeTlv(Bytes{}, 0, block);
    EXPECT_EQ(10u, block.size());
    Tlv::setSerializeTlv(Bytes{0xEE}, static_cast<int>(block.size()), block);
    EXPECT_EQ(0xEE, block.back());

    // These writers overwrite existing bytes in place, unlike setSerializeTlv.
    EXPECT_EQ(2, Tlv::putInt16Byte(block, 0, 0x1234));
    EXPECT_EQ(3, Tlv::putBufferByte(block, 2, Bytes{9, 8, 7}));
    EXPECT_EQ(2, Tlv::putStringByte(block, 5, "hi"));
    EXPECT_EQ((Bytes{0x12, 0x34, 9, 8, 7, 'h', 'i'}), Bytes(block.begin(), block.begin() + 7));

    uint32_t value = 0;
    EXPECT_EQ(4, Tlv::readInt32Byte(Bytes{0, 0, 1, 2, 3, 4}, 2, value));
    EXPECT_EQ(0x01020304u, value);
}

TEST(TlvTest, WritersRefuseOutOfBounds) {
    Bytes buf(4, 0);
    // A write is refused if its offset plus its width passes the size, or if its offset is
    // negative. A refused write returns 0 and changes nothing: 1 + 4 and 3 + 2 both exceed 4.
    EXPECT_EQ(0, Tlv::putInt32Byte(buf, 1, 0xFFFFFFFF));
    EXPECT_EQ(0, Tlv::putInt16Byte(buf, 3, 0xFFFF));
    EXPECT_EQ(0, Tlv::putInt8Byte(buf, 4, 0xFF));
    EXPECT_EQ(0, Tlv::putInt8Byte(buf, -1, 0xFF));
    EXPECT_EQ(0, Tlv::putBufferByte(buf, 2, Bytes{1, 2, 3}));
    EXPECT_EQ(0, Tlv::putStringByte(buf, 0, "12345"));
    EXPECT_EQ(Bytes(4, 0), buf);
    Tlv::setSerializeTlv(Bytes{1}, 5, buf);
    Tlv::setSerializeTlv(Bytes{1}, -1, buf);
    EXPECT_EQ(Bytes(4, 0), buf);

    uint32_t value = 77;
    EXPECT_EQ(0, Tlv::readInt32Byte(Bytes{}, 0, value));
    // Reading 4 bytes at offset 1 needs 5; on refusal the output keeps its old value of 77.
    EXPECT_EQ(0, Tlv::readInt32Byte(Bytes{1, 2, 3, 4}, 1, value));
    EXPECT_EQ(77u, value);
}

// Each gateway record lands under its type number as a string key, and records from earlier calls
// stay in the same object. One debug line is logged per record.
TEST(TlvTest, ParsesGatewayRecords) {
    auto capture = LogCapture::install(LL_DEBUG);
    capture->clear();
    T::JsonWrapper out;
    Bytes drop{0x00, 0x07, 0x00, 0x01, 0x0B};
    EXPECT_TRUE(Tlv::ParseTLV(drop, out));
    EXPECT_EQ(11, out["7"]["drop_reason"].asInt());
    EXPECT_EQ(std::vector<std::string>{"TLV   Type: 7   Length: 1"}, capture->texts("TLV"));

    // The 9-byte ack value is destination IPv4, source port, destination port and protocol.
    Bytes ack{0x00, 0x06, 0x00, 0x09, 203, 0, 113, 7, 0xC7, 0x38, 0x01, 0xBB, 17};
    EXPECT_TRUE(Tlv::ParseTLV(ack, out));
    EXPECT_EQ("203.0.113.7", out["6"]["dest_ip"].asString());
    EXPECT_EQ(51000, out["6"]["source_port"].asInt());
    EXPECT_EQ(443, out["6"]["dest_port"].asInt());
    EXPECT_EQ(17, out["6"]["protocol"].asInt());
    EXPECT_TRUE(out.isMember("7"));

    Bytes icmp{0x00, 0x03, 0x00, 40, 192, 0, 2, 1};
    // Embedded NUL bytes must survive: the 36-byte message comes back whole, not cut at its first
    // zero.
    std::string message(36, '\0');
    message[1] = 'x';
    message[35] = 'z';
    icmp.insert(icmp.end(), message.begin(), message.end());
    EXPECT_TRUE(Tlv::ParseTLV(icmp, out));
    EXPECT_EQ("192.0.2.1", out["3"]["src_ip"].asString());
    EXPECT_EQ(message, out["3"]["icmp_err"].asString());
    EXPECT_EQ(36u, out["3"]["icmp_err"].asString().size());

    // A second record of the same type overwrites the first.
    Bytes two{0x00, 0x07, 0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x01, 0x02};
    T::JsonWrapper second;
    EXPECT_TRUE(Tlv::ParseTLV(two, second));
    EXPECT_EQ(2, second["7"]["drop_reason"].asInt());
}

// Parsing stops at the first bad record. In these cases the result is true only when a valid ack
// came before the bad record, and that ack stays in the output. A rejected record adds no key.
TEST(TlvTest, StopsAtBadRecords) {
    const Bytes ack{0x00, 0x06, 0x00, 0x09, 10, 0, 0, 1, 0, 1, 0, 2, 6};
    auto withTail = [&](Bytes tail) {
        Bytes b = ack;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::string unsupported = "Invalid TLV (or) TLV tag not supported";
    const std::string invalid = "Invalid TLV";
    const std::string shortTail = "Invalid TLV (3 bytes left, too short for a record header)";
    struct Case {
        const char* name;
        Bytes tlvs;
        bool result;
        bool hasAck;
        std::string logged;
    } cases[] = {
        {"empty", {}, false, false, ""},
        {"unknown type alone", {0x00, 0x09, 0x00, 0x00}, false, false, unsupported},
        {"ack then unknown type", withTail({0x00, 0x09, 0x00, 0x00}), true, true, unsupported},
        {"drop with length 2", {0x00, 0x07, 0x00, 0x02, 0x01, 0x02}, false, false, invalid},
        {"drop value missing", {0x00, 0x07, 0x00, 0x01}, false, false, invalid},
        {"ack with length 8", {0x00, 0x06, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, false, false, invalid},
        {"ack cut short", Bytes(ack.begin(), ack.end() - 1), false, false, invalid},
        {"icmp value cut short", {0x00, 0x03, 0x00, 40, 1, 2, 3, 4, 5}, false, false, invalid},
        {"agent-side type", {0x00, 0x05, 0x00, 0x00}, false, false, unsupported},
        {"ack then 3-byte tail", withTail({0x00, 0x07, 0x00}), true, true, shortTail},
        {"ack then 1-byte tail", withTail({0x00}), true, true,
         "Invalid TLV (1 bytes left, too short for a record header)"},
        {"huge length", {0x00, 0x07, 0xFF, 0xFF, 0x01}, false, false, invalid},
    };
    // Capturing at error level keeps the per-record debug lines out, so each case expects at most
    // one logged line.
    auto capture = LogCapture::install(LL_ERROR);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        T::JsonWrapper out;
        EXPECT_EQ(c.result, Tlv::ParseTLV(c.tlvs, out));
        EXPECT_EQ(c.hasAck, out.isMember("6"));
        EXPECT_FALSE(out.isMember("7"));
        EXPECT_FALSE(out.isMember("3"));
        const auto lines = capture->texts("TLV");
        EXPECT_EQ(c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged}, lines);
    }
}

// A target that is not a JSON object is refused and left unchanged.
TEST(TlvTest, ParseRefusesANonObjectTarget) {
    Bytes drop{0x00, 0x07, 0x00, 0x01, 0x0B};
    T::JsonWrapper out{Json::Value(Json::arrayValue)};
    EXPECT_FALSE(Tlv::ParseTLV(drop, out));
    EXPECT_TRUE(out.isArray());
}
