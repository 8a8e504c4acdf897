// labels: asan
#include "utils/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using RR = MdnsResourceRecord;

namespace {

// Builds wire messages byte by byte.
struct Wire {
    Bytes b;
    Wire& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Appends the high byte first, so values land in network byte order; u32 builds on this as two
    // u16 writes, high half first.
    Wire& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Wire& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    // Writes the six 16-bit header fields in wire order: id, flags, then the question, answer,
    // authority and additional counts. The header is 12 bytes, so the first name written after it
    // starts at offset 12, which the pointer(12) calls below rely on.
    Wire& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Labels of a dotted name, then a zero byte unless a pointer follows.
    Wire& labels(const std::string& name, bool terminate = true) {
        // Each dot-separated piece becomes a length byte followed by its characters. "nas.local"
        // gives 3 n a s 5 l o c a l, then 0, for 11 bytes. An empty name writes only the
        // terminator, and "a..b" writes a zero-length label in the middle. The length byte is the
        // label size cut to 8 bits, with no limit check.
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            u8(static_cast<uint8_t>(label.size()));
            b.insert(b.end(), label.begin(), label.end());
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        return terminate ? u8(0) : *this;
    }
    // The two top bits set mark a compression pointer, and the offset fills the low bits of the
    // same 16-bit word.
    Wire& pointer(uint16_t offset) { return u16(0xC000 | offset); }
    Wire& bytes(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Gives the byte buffer as the char pointer the parser takes. It is only valid until b grows
    // again.
    const char* data() const { return reinterpret_cast<const char*>(b.data()); }
};

MdnsMessage parse(const Wire& w) {
    return MdnsMessage(w.data(), w.b.size());
}

} // namespace

// A buffer of just the 12 header bytes gives an empty message with id 0, even though the header
// claims one question and a nonzero id.
TEST(MdnsMessageTest, HeaderOnlyIsEmpty) {
    Wire w;
    w.header(0x1234, 0, 1, 0);
    MdnsMessage m = parse(w);
    EXPECT_EQ(0, m.getId());
    EXPECT_TRUE(m.questions.empty());
    // A null buffer with a nonzero length must be refused without being read.
    MdnsMessage none(nullptr, 100);
    EXPECT_TRUE(none.questions.empty());
}

// Flags 0x0100 keep the opcode bits at zero, so the message counts as a query. Questions carry no
// TTL, so getTTL reads 0.
TEST(MdnsMessageTest, StandardQuery) {
    Wire w;
    w.header(0xBEEF, 0x0100, 1, 0).labels("nas.local").u16(1).u16(1);
    MdnsMessage m = parse(w);
    ASSERT_EQ(1u, m.questions.size());
    const auto& q = m.questions.front();
    EXPECT_EQ("nas.local", q->name);
    EXPECT_EQ(1, q->getType());
    EXPECT_EQ(1, q->getClass());
    EXPECT_EQ(0u, q->getTTL());
    EXPECT_EQ(0xBEEF, m.getId());
    EXPECT_TRUE(m.isQuery());
    EXPECT_FALSE(m.isResponse());
    EXPECT_EQ(0, m.getFlags() & MdnsMessage::kOpcodeMask);
}

// The header claims two questions but holds only one. The parse keeps the complete one and stops
// at the end of the data.
TEST(MdnsMessageTest, KeepsWhatFits) {
    Wire w;
    w.header(1, 0, 2, 0).labels("one.local").u16(1).u16(1);
    MdnsMessage m = parse(w);
    ASSERT_EQ(1u, m.questions.size());
    EXPECT_EQ("one.local", m.questions.front()->name);

    // Question fixed fields cut short.
    Wire cut;
    // The name "x" takes 3 bytes, then only 3 of the 4 fixed type and class bytes follow, so the
    // question is dropped whole.
    cut.header(1, 0, 1, 0).labels("x").u16(1).u8(0);
    EXPECT_TRUE(parse(cut).questions.empty());

    // An answer whose RDLENGTH runs past the end is dropped, the question stays.
    Wire rd;
    // The answer's name is a pointer to "a" at offset 12, and RDLENGTH says 5 while only one byte
    // remains. The answer is dropped, but the question parsed before it is kept. Flags 0x8400 make
    // isResponse true.
    rd.header(1, 0x8400, 1, 1).labels("a").u16(1).u16(1).pointer(12).u16(1).u16(1).u32(60).u16(5).u8(1);
    MdnsMessage r = parse(rd);
    EXPECT_EQ(1u, r.questions.size());
    EXPECT_TRUE(r.answers.empty());
    EXPECT_TRUE(r.isResponse());
}

TEST(MdnsMessageTest, PointerLoopsEndAndFixedFieldsFollowThePointer) {
    Wire w;
    // The pointer at offset 12 points at itself. The name decodes as empty, and type 28 is read
    // from the two bytes right after the pointer, not from its target.
    w.header(1, 0, 1, 0).pointer(12).u16(28).u16(1);
    MdnsMessage m = parse(w);
    ASSERT_EQ(1u, m.questions.size());
    EXPECT_EQ("", m.questions.front()->name);
    EXPECT_EQ(28, m.questions.front()->getType());

    // Two pointers chasing each other.
    Wire two;
    // Offset 12 points to 14 and offset 14 points back to 12. decodeName must end the loop, and
    // rel reports only the 2 bytes the name takes at its starting position.
    two.header(1, 0, 1, 0).pointer(14).pointer(12).u16(1).u16(1);
    size_t rel = 0;
    EXPECT_EQ("", RR::decodeName(two.data(), two.b.size(), two.data() + 12, rel));
    EXPECT_EQ(2u, rel);
}

TEST(MdnsMessageTest, DecodeNameCases) {
    struct Case {
        const char* name;
        Wire wire;
        size_t start;
        std::string text;
        size_t rel;
    } cases[] = {
        {"plain", Wire().labels("abc.de"), 0, "abc.de", 8},
        {"length byte 0x80 is a pointer", Wire().u8(0x80).u8(4).u16(0).labels("abc"), 0, "abc", 2},
        {"length byte 0x41 is a pointer", Wire().u8(0x41).u8(0x00), 0, "", 2},
        {"label then pointer", Wire().labels("tail").labels("head", false).pointer(0), 6, "head.tail", 7},
        {"label past the end", Wire().u8(10).u8('a'), 0, "", 1},
        {"no terminator", Wire().labels("ab", false), 0, "ab", 3},
        {"pointer byte at the end", Wire().u8(0xC0), 0, "", 1},
        {"start at the end", Wire().u8(0), 1, "", 0},
    };
    // Each case gives the whole buffer, a start offset, the expected text and rel, the bytes the
    // name occupies at the start position. A pointer counts 2 bytes there however far it leads.
    // "label then pointer" shows this: the 5 bytes of "head" plus the 2-byte pointer make 7. A
    // label length byte of 0x80 or 0x41 is also read as a two-byte pointer. In the 0x80 case that
    // pointer reaches "abc" at offset 4. A label or pointer cut by the end of the buffer yields
    // the empty string.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t rel = 0;
        EXPECT_EQ(c.text, RR::decodeName(c.wire.data(), c.wire.b.size(), c.wire.data() + c.start, rel));
        EXPECT_EQ(c.rel, rel);
    }
}

// The limit is checked after a label has been appended, so the text can pass 255 by up to one
// 63-byte label and its dot. The upper bound allows that plus a small margin.
TEST(MdnsMessageTest, LongNamesStopGrowing) {
    // 200 labels of 63 bytes: decoding stops once the text passes 255 characters.
    Wire w;
    for (int i = 0; i < 200; ++i) {
        w.labels(std::string(63, 'a'), false);
    }
    w.u8(0);
    size_t rel = 0;
    std::string text = RR::decodeName(w.data(), w.b.size(), w.data(), rel);
    EXPECT_LE(text.size(), 255u + 64u + 5u);
    EXPECT_GT(text.size(), 255u);
}

TEST(MdnsMessageTest, RecordDataLayouts) {
    Wire w;
    // "_http" sits at 12 and takes 6 bytes, "_tcp" at 18 takes 5, so "local" starts at 23. That is
    // localOffset, and every later record names itself with a pointer to 12. The first answer's
    // name is this full name. Its type, class, TTL, RDLENGTH and "host.local" target follow on the
    // next line.
    w.header(7, 0x8400, 0, 4).labels("_http._tcp.local");  // 12..29
    const uint16_t serviceOffset = 12;
    const uint16_t localOffset = 12 + 6 + 5;
    // PTR to host.local, written in full.
    w.u16(12).u16(1).u32(120).u16(12).labels("host.local");
    // PTR with a compressed target: "web" + pointer to local.
    w.pointer(serviceOffset).u16(12).u16(1).u32(120).u16(6).labels("web", false).pointer(localOffset);
    // SRV: priority 1, weight 2, port 8080, target host.local (pointer).
    w.pointer(serviceOffset).u16(33).u16(0x8001).u32(120).u16(6 + 7).u16(1).u16(2).u16(8080);
    // SRV data is 6 fixed bytes (priority, weight, port), then the 5-byte "host" label and a
    // 2-byte pointer, so RDLENGTH is 13.
    w.labels("host", false).pointer(localOffset);
    // NSEC: next name host.local, then a 6-byte bitmap.
    w.pointer(serviceOffset).u16(47).u16(1).u32(120).u16(7 + 6).labels("host", false).pointer(localOffset);
    // The NSEC next-name takes 7 bytes (label plus pointer), followed by the 6 bitmap bytes, which
    // are kept as rdata.
    w.bytes({0, 4, 0x40, 0, 0, 0x08});

    MdnsMessage m = parse(w);
    ASSERT_EQ(4u, m.answers.size());
    auto it = m.answers.begin();
    // For name-only types the target is decoded into rname and rdata stays empty. rdlength is
    // stored in network order, hence ntohs. For this PTR it is the 10 characters of "host.local",
    // not the 12 bytes written on the wire.
    const RR& ptr = **it++;
    EXPECT_EQ("_http._tcp.local", ptr.name);
    EXPECT_EQ("host.local", ptr.rname);
    EXPECT_TRUE(ptr.rdata.empty());
    EXPECT_EQ(10, ntohs(ptr.rdlength));
    EXPECT_EQ(120u, ptr.getTTL());

    const RR& compressed = **it++;
    EXPECT_EQ("web.local", compressed.rname);
    // The pointer to "local" is resolved before counting: 9 is the length of "web.local".
    EXPECT_EQ(9, ntohs(compressed.rdlength));

    const RR& srv = **it++;
    // The class keeps its top bit, so 0x8001 comes back unchanged from getClass.
    EXPECT_EQ(0x8001, srv.getClass());
    // Only the six fixed SRV bytes stay in rdata: port 8080 appears as 0x1F 0x90. The target name
    // moves to rname.
    EXPECT_EQ((Bytes{0, 1, 0, 2, 0x1F, 0x90}), srv.rdata);
    EXPECT_EQ("host.local", srv.rname);
    // 16 is the 6 rdata bytes plus the 10 characters of "host.local".
    EXPECT_EQ(16, ntohs(srv.rdlength));

    const RR& nsec = **it++;
    EXPECT_EQ("host.local", nsec.rname);
    EXPECT_EQ((Bytes{0, 4, 0x40, 0, 0, 0x08}), nsec.rdata);
    EXPECT_EQ(13, ntohs(nsec.rdlength));
}

TEST(MdnsMessageTest, NameLongerThanItsDataIsTruncation) {
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t rdlength;
        Bytes data;
    } cases[] = {
        {"PTR", 12, 3, {4, 'h', 'o', 's', 't', 0}},
        {"CNAME", 5, 0, {1, 'a', 0}},
        {"SRV shorter than 6", 33, 4, {0, 1, 0, 2, 0, 0}},
        {"SRV target past data", 33, 8, {0, 1, 0, 2, 0, 80, 3, 'a', 'b', 'c', 0}},
        {"NSEC", 47, 2, {4, 'h', 'o', 's', 't', 0}},
    };
    // In each case the second record's name-bearing data is longer than its RDLENGTH, or too short
    // to hold the SRV fixed part. That record is dropped while the A record before it survives
    // with its 4 data bytes. CNAME data is decoded as a name too, so it is held to the same rule.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.header(1, 0x8400, 0, 2).labels("a").u16(1).u16(1).u32(1).u16(4).bytes({10, 0, 0, 1});
        w.labels("b").u16(c.type).u16(1).u32(1).u16(c.rdlength).bytes(c.data);
        MdnsMessage m = parse(w);
        ASSERT_EQ(1u, m.answers.size());
        EXPECT_EQ("a", m.answers.front()->name);
        EXPECT_EQ((Bytes{10, 0, 0, 1}), m.answers.front()->rdata);
    }
}

TEST(MdnsMessageTest, RecordEndsAtItsRdlength) {
    // A PTR whose data holds a byte after the name: the next record still parses.
    Wire w;
    // RDLENGTH 5 covers the 4 bytes of "xy" plus a stray 0xFF. The parser must resume at the end
    // of RDLENGTH, not after the name, or "b" would not be found.
    w.header(1, 0x8400, 0, 2).labels("a").u16(12).u16(1).u32(1).u16(5).labels("xy").u8(0xFF);
    w.labels("b").u16(1).u16(1).u32(1).u16(4).bytes({1, 2, 3, 4});
    MdnsMessage m = parse(w);
    ASSERT_EQ(2u, m.answers.size());
    EXPECT_EQ("xy", m.answers.front()->rname);
    EXPECT_EQ("b", m.answers.back()->name);
}

TEST(MdnsRecordTest, EncodableNames) {
    std::string label63(63, 'l');
    // Four 63-character labels and three dots make exactly 255 characters, the longest name
    // accepted.
    std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'm');
    ASSERT_EQ(255u, name255.size());
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"", true},
        {"host.local", true},
        {label63, true},
        {std::string(64, 'l'), false},
        {"a." + std::string(64, 'l') + ".b", false},
        {name255, true},
        {name255 + "x", false},
        {"a..b", true},
        {".a", true},
    };
    // Empty labels ("a..b", ".a") pass this check even though encodeName refuses them further
    // below. Only label length (at most 63) and total length (at most 255) decide the result here.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, RR::isEncodableName(c.name));
    }
}

TEST(MdnsRecordTest, ConstructorsCheckNames) {
    std::string bad(64, 'x');
    std::string good = "host.local";
    try {
        // The three-argument constructor checks name and throws RR::Exception with a message
        // naming the field and the value.
        RR r(bad, RR::RR_A, RR::RC_IN);
        FAIL() << "no exception";
    } catch (const RR::Exception& e) {
        EXPECT_EQ("name not encodable: " + bad, std::string(e.what()));
    }
    try {
        // The rname passed to the five-argument form is checked separately, with its own "rname"
        // message.
        RR r(good, RR::RR_PTR, RR::RC_IN, 10, bad);
        FAIL() << "no exception";
    } catch (const RR::Exception& e) {
        EXPECT_EQ("rname not encodable: " + bad, std::string(e.what()));
    }
    Bytes data{1, 2, 3};
    // With both an rname and data, rdlength is the 10 characters of "host.local" plus the 3 data
    // bytes, which gives 13.
    RR both(good, RR::RR_SRV, RR::RC_IN, 10, good, data);
    EXPECT_EQ(13, ntohs(both.rdlength));
    EXPECT_EQ(10u, both.getTTL());
    both.setTTL(99);
    both.setType(RR::RR_TXT);
    EXPECT_EQ(99u, both.getTTL());
    EXPECT_EQ(16, both.getType());
    // type is held in network order, while getType returns host order. 16 is TXT.
    EXPECT_EQ(htons(16), both.type);
}

TEST(MdnsRecordTest, NameCompression) {
    char buf[64] = {};
    size_t offset = 0;
    std::map<std::string, uint16_t> names;
    // "a.b.c" takes 7 bytes. Its suffixes "a.b.c", "b.c" and "c" are recorded at offsets 0, 2 and
    // 4.
    ASSERT_TRUE(RR::encodeName("a.b.c", buf, sizeof(buf), offset, names));
    ASSERT_EQ(7u, offset);
    // "x.b.c" writes the label x (2 bytes) and a pointer to "b.c" at 2 (0xC0 0x02), ending at 11.
    // Its own full name is not recorded, so names stays at 3 entries.
    ASSERT_TRUE(RR::encodeName("x.b.c", buf, sizeof(buf), offset, names));
    EXPECT_EQ(11u, offset);
    const Bytes expected{1, 'a', 1, 'b', 1, 'c', 0, 1, 'x', 0xC0, 2};
    EXPECT_EQ(expected, Bytes(buf, buf + offset));
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ(0u, names.count("x.b.c"));
    EXPECT_EQ(2, names["b.c"]);

    // A whole known name is a bare pointer.
    ASSERT_TRUE(RR::encodeName("c", buf, sizeof(buf), offset, names));
    // "c" is already known at offset 4, so it encodes as the bare pointer 0xC0 0x04 with no
    // labels.
    EXPECT_EQ(0xC0, static_cast<uint8_t>(buf[11]));
    EXPECT_EQ(4, buf[12]);

    // The empty name is the root: one zero byte.
    size_t before = offset;
    ASSERT_TRUE(RR::encodeName("", buf, sizeof(buf), offset, names));
    EXPECT_EQ(before + 1, offset);
}

TEST(MdnsRecordTest, EncodeNameRefusals) {
    char buf[300] = {};
    std::map<std::string, uint16_t> names;
    struct Case {
        const char* what;
        std::string name;
        size_t len;
    } cases[] = {
        {"empty label", "a..b", sizeof(buf)},
        {"leading dot", ".a", sizeof(buf)},
        {"label over 63", std::string(64, 'x'), sizeof(buf)},
        {"no room for the label", "abc", 3},
        {"no room for the terminator", "abc", 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t offset = 0;
        // Each refusal returns false and leaves names empty. "abc" needs 5 bytes: a 3-byte buffer
        // cannot hold its 4-byte label, and a 4-byte buffer leaves no room for the terminator.
        EXPECT_FALSE(RR::encodeName(c.name, buf, c.len, offset, names));
        EXPECT_TRUE(names.empty());
    }
    // Suffixes beyond 14-bit offsets are not remembered.
    std::vector<char> big(0x4100);
    size_t offset = 0x4000;
    // At offset 0x4000 or more a suffix cannot be reached by a 14-bit pointer, so the name is
    // written but nothing is recorded.
    ASSERT_TRUE(RR::encodeName("far.away", big.data(), big.size(), offset, names));
    EXPECT_TRUE(names.empty());
}

TEST(MdnsMessageTest, EncodeBoundaries) {
    MdnsMessage m;
    char buf[64];
    size_t offset = 0;
    // The encoder needs strictly more room than it writes. A 12-byte buffer refuses the 12-byte
    // header, while 13 bytes succeed with offset 12.
    EXPECT_FALSE(m.encode(buf, 12, offset));
    offset = 0;
    EXPECT_TRUE(m.encode(buf, 13, offset));
    EXPECT_EQ(12u, offset);

    // "a" takes 3 bytes; the 4 fixed bytes may not end exactly at the end.
    RR q(std::string("a"), RR::RR_A, RR::RC_IN);
    std::map<std::string, uint16_t> names;
    offset = 0;
    // The same strict rule holds for a question: 3 name bytes plus 4 fixed bytes make 7, so a
    // 7-byte buffer fails and an 8-byte one succeeds.
    EXPECT_FALSE(q.encodeAsQuestion(buf, 7, offset, names));
    offset = 0;
    names.clear();
    EXPECT_TRUE(q.encodeAsQuestion(buf, 8, offset, names));
    EXPECT_EQ(7u, offset);

    // An out-of-range role value and a null record are both refused by assign.
    EXPECT_FALSE(m.assign(&q, static_cast<MdnsMessage::rrrole>(5)));
    EXPECT_FALSE(m.assign(nullptr, MdnsMessage::ANSWER));
}

TEST(MdnsMessageTest, EncodeThenParseRoundTrip) {
    MdnsMessage m;
    m.setId(0x4242);
    m.setFlags(0x8400);
    std::string service = "_http._tcp.local";
    std::string instance = "web._http._tcp.local";
    std::string host = "host.local";
    Bytes srvData{0, 0, 0, 0, 0x1F, 0x90};
    Bytes bitmap{0, 4, 0x40, 0, 0, 0x08};
    Bytes a{192, 0, 2, 9};
    m.assign(new RR(service, RR::RR_PTR, RR::RC_IN), MdnsMessage::QUESTION);
    m.assign(new RR(service, RR::RR_PTR, RR::RC_IN, 4500, instance), MdnsMessage::ANSWER);
    m.attach(new RR(instance, RR::RR_SRV, static_cast<RR::rrclass>(0x8001), 120, host, srvData),
             MdnsMessage::ADDITIONAL);
    m.attach(new RR(host, RR::RR_A, RR::RC_IN, 120, a), MdnsMessage::ADDITIONAL);
    m.attach(new RR(host, RR::RR_NSEC, RR::RC_IN, 120, host, bitmap), MdnsMessage::AUTHORITY);

    // Written behind 5 bytes of something else: pointers stay message-relative.
    std::vector<char> buf(512);
    size_t offset = 5;
    ASSERT_TRUE(m.encode(buf.data(), buf.size(), offset));
    // The parse starts at the header, past the 5 leading bytes. It succeeds only if every
    // compression pointer was written relative to the message start, not the buffer start.
    MdnsMessage back(buf.data() + 5, offset - 5);
    EXPECT_EQ(0x4242, back.getId());
    EXPECT_TRUE(back.isResponse());
    ASSERT_EQ(1u, back.questions.size());
    ASSERT_EQ(1u, back.answers.size());
    ASSERT_EQ(1u, back.authorities.size());
    ASSERT_EQ(2u, back.additionals.size());
    EXPECT_EQ(service, back.questions.front()->name);
    EXPECT_EQ(instance, back.answers.front()->rname);
    EXPECT_EQ(4500u, back.answers.front()->getTTL());
    EXPECT_EQ(host, back.authorities.front()->rname);
    EXPECT_EQ(bitmap, back.authorities.front()->rdata);
    const RR& srv = *back.additionals.front();
    EXPECT_EQ(instance, srv.name);
    EXPECT_EQ(host, srv.rname);
    EXPECT_EQ(srvData, srv.rdata);
    EXPECT_EQ(0x8001, srv.getClass());
    EXPECT_EQ(a, back.additionals.back()->rdata);
    // Compression: 200 bytes with every name written out in full.
    EXPECT_EQ(132u, offset - 5);
}

TEST(MdnsMessageTest, ResumableEncodeSpreadsAnswers) {
    MdnsMessage m;
    m.setId(9);
    for (int i = 0; i < 5; ++i) {
        std::string name = "r" + std::to_string(i) + ".local";
        m.assign(new RR(name, RR::RR_A, RR::RC_IN, 60, Bytes{10, 0, 0, static_cast<uint8_t>(i)}),
                 MdnsMessage::ANSWER);
    }
    // First answer: 10 + 10 + 4 = 24 bytes; later ones point to "local": 3 + 2 + 10 + 4 = 19.
    const size_t len = 12 + 24 + 19 + 10;
    std::vector<std::vector<std::string>> calls;
    // len holds the header and the first two answers (12 + 24 + 19 = 55) with 10 bytes spare. That
    // is too little for a third 19-byte answer, so each call fits at most two. Each call with the
    // truncated flag continues from where the last one stopped, giving 2, 2 and 1 answers. The
    // loop ends when truncated comes back false.
    for (int round = 0; round < 5; ++round) {
        std::vector<char> buf(len);
        size_t offset = 0;
        bool truncated = false;
        ASSERT_TRUE(m.encode(buf.data(), buf.size(), offset, truncated));
        MdnsMessage part(buf.data(), offset);
        std::vector<std::string> got;
        for (auto& r : part.answers) {
            got.push_back(r->name);
        }
        // The answer count in the written header (bytes 6 and 7) must match the answers actually
        // written in this part.
        EXPECT_EQ(got.size(), ntohs(*reinterpret_cast<uint16_t*>(buf.data() + 6)));
        calls.push_back(got);
        if (!truncated) {
            break;
        }
    }
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"r0.local", "r1.local"}), calls[0]);
    EXPECT_EQ((std::vector<std::string>{"r2.local", "r3.local"}), calls[1]);
    EXPECT_EQ((std::vector<std::string>{"r4.local"}), calls[2]);

    // A finished message starts over.
    std::vector<char> big(512);
    size_t offset = 0;
    bool truncated = true;
    // truncated is passed in as true but comes back false. Once a message has been fully written,
    // the next encode starts again from the first answer and fits all five.
    ASSERT_TRUE(m.encode(big.data(), big.size(), offset, truncated));
    EXPECT_FALSE(truncated);
    EXPECT_EQ(5u, MdnsMessage(big.data(), offset).answers.size());
}

TEST(MdnsMessageTest, MangledMessagesNeverReadOutside) {
    Wire w;
    // The base message holds a question, PTR, SRV and NSEC answers, and a TXT additional, all
    // naming through pointers to offset 12. Mangling its bytes reaches most parsing paths.
    w.header(7, 0x8400, 1, 3, 0, 1).labels("_http._tcp.local").u16(12).u16(1);
    w.pointer(12).u16(12).u16(1).u32(120).u16(6).labels("web", false).pointer(29);
    w.pointer(12).u16(33).u16(1).u32(120).u16(8).u16(1).u16(2).u16(80).pointer(12);
    w.pointer(12).u16(47).u16(1).u32(120).u16(4).pointer(12).u16(0x4000);
    w.labels("x").u16(16).u16(1).u32(1).u16(3).bytes({2, 'h', 'i'});
    // The fixed seed makes all 3000 mangled messages the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        Bytes b = w.b;
        // Between 1 and 6 random bytes are overwritten, then the message is cut to a random length
        // from 0 up to its full size.
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f) {
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        }
        b.resize(rng() % (b.size() + 1));
        // Exact-size heap copy so that ASan sees any read past the end.
        std::unique_ptr<char[]> copy(new char[b.size() + 1]);
        std::copy(b.begin(), b.end(), copy.get());
        MdnsMessage m(copy.get(), b.size());
        std::vector<char> out(600);
        size_t offset = 0;
        bool truncated = false;
        // The result is ignored. The test only needs parsing and re-encoding of whatever survived
        // to stay inside both buffers under ASan.
        m.encode(out.data(), out.size(), offset, truncated);
    }
}

TEST(MdnsCacheTest, IndexesAndRemoves) {
    MdnsResourceRecordCache cache;
    std::string n1 = "svc.local";
    std::string host = "host.local";
    CountedPtr<RR> ptr(new RR(n1, RR::RR_PTR, RR::RC_IN, 10, host));
    CountedPtr<RR> a(new RR(n1, RR::RR_A, RR::RC_IN, 10, Bytes{1, 2, 3, 4}));
    // assign gives the record a uuid, a hostname and a record name. attach with an empty uuid
    // leaves it out of uuid lookups, as findByUuid(out, "") shows.
    EXPECT_TRUE(cache.assign(ptr.get(), "uuid-1", host, n1));
    EXPECT_TRUE(cache.attach(a.get(), "", host, n1));
    // Besides the local CountedPtr, the cache holds three references to the PTR record. remove
    // drops all of them, back to 1.
    EXPECT_EQ(4, ptr->_getReferenceCount());

    MdnsResourceRecordCache::RecordList out;
    EXPECT_FALSE(cache.findByUuid(out, ""));
    EXPECT_FALSE(cache.findByUuid(out, "uuid-2"));
    EXPECT_TRUE(cache.findByUuid(out, "uuid-1"));
    EXPECT_EQ(1u, out.size());
    out.clear();
    // Hostname lookup returns both records in the order they were added, the PTR first.
    EXPECT_TRUE(cache.findByHostname(out, host));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(ptr.get(), out.front().get());
    out.clear();

    EXPECT_TRUE(cache.findByNameAndType(out, n1, RR::RR_A));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(a.get(), out.front().get());
    out.clear();
    // RR_ANY matches every type under the name, while a type that is absent gives false.
    EXPECT_TRUE(cache.findByNameAndType(out, n1, RR::RR_ANY));
    EXPECT_EQ(2u, out.size());
    out.clear();
    EXPECT_FALSE(cache.findByNameAndType(out, n1, RR::RR_SRV));
    EXPECT_FALSE(cache.findByNameAndType(out, "other", RR::RR_ANY));

    EXPECT_TRUE(cache.remove(ptr.get()));
    EXPECT_EQ(1, ptr->_getReferenceCount());
    // After removing the PTR its uuid entry is gone, but the A record still answers for the
    // hostname. Removing that too leaves both the hostname and the record name unknown.
    EXPECT_FALSE(cache.findByUuid(out, "uuid-1"));
    EXPECT_TRUE(cache.findByHostname(out, host));
    EXPECT_EQ(1u, out.size());
    out.clear();
    EXPECT_TRUE(cache.remove(a.get()));
    EXPECT_FALSE(cache.findByHostname(out, host));
    EXPECT_FALSE(cache.findByRecordName(out, n1));
}
