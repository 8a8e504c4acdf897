// labels: asan
#include "utils/packet_dump.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/exception.h"
#include "utils/packet.h"
#include "utils/ttun_header.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Builds a 14-byte Ethernet header: six destination bytes, six source bytes, then the type
// big-endian, so ethernet(0x0800) ends in 0x08 0x00.
Bytes ethernet(uint16_t type) {
    return Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                 static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
}

// 20-byte IPv4 header 10.0.0.2 -> 203.0.113.7.
Bytes ipv4(uint8_t protocol, uint16_t totalLength) {
    // The first byte 0x45 means an option-less 20-byte header. The total length goes big-endian
    // into bytes 2-3, TTL is 64, and the checksum is a fixed 0xabcd that the dump test expects
    // back verbatim.
    return Bytes{0x45, 0x00, static_cast<uint8_t>(totalLength >> 8), static_cast<uint8_t>(totalLength), 0x12, 0x34,
                 0x40, 0x00, 64,   protocol, 0xab, 0xcd, 10, 0, 0, 2, 203, 0, 113, 7};
}

// Byte 12 has a high nibble of 5, the data offset in 32-bit words, which the dump prints as 20
// bytes.
Bytes tcpSynAck() {
    // sport 443, dport 51000, seq 0x01020304, data offset 5, flags SYN|ACK.
    return Bytes{0x01, 0xbb, 0xc7, 0x38, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0x50, 0x12, 0xff, 0xff, 0, 0, 0, 0};
}

// Appends the parts in order into one buffer, so headers stack into a frame.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Builds a 40-byte IPv6 header: version 6 in the top nibble, the payload length big-endian in
// bytes 4-5, the given next header, and hop limit 0x40. The source and destination differ only in
// their last byte, 1 and 2.
Bytes ipv6(uint8_t next, uint16_t payloadLength) {
    Bytes h{0x60, 0, 0, 0, static_cast<uint8_t>(payloadLength >> 8), static_cast<uint8_t>(payloadLength), next, 0x40};
    Bytes src(16, 0);
    src[0] = 0x20;
    src[1] = 0x01;
    src[2] = 0x0d;
    src[3] = 0xb8;
    src[15] = 1;
    Bytes dst = src;
    dst[15] = 2;
    return concat({h, src, dst});
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// A length of exactly 14 prints nothing and leaves offset at 0. One more byte is enough to decode
// the Ethernet header and move offset to 14, the start of layer 3, so the dump needs strictly more
// bytes than the link header.
TEST(PacketDumpTest, NothingBelowAFullEthernetHeaderPlusOne) {
    Bytes frame = concat({ethernet(0x0800), ipv4(6, 40), tcpSynAck()});
    size_t offset = 0;
    EXPECT_EQ("", T::pktL2L3Dump(frame, 14, offset));
    EXPECT_EQ(0u, offset);
    std::string text = T::pktL2L3Dump(frame, 15, offset);
    EXPECT_EQ(14u, offset);
    EXPECT_TRUE(contains(text, "L2: ethernet header at offset 0x0000: ")) << text;
    EXPECT_TRUE(contains(text, "- dst mac ................. 00:1a:2b:3c:4d:5e\n")) << text;
    EXPECT_TRUE(contains(text, "- src mac ................. 02:00:00:00:00:01\n")) << text;
    EXPECT_TRUE(contains(text, "- ethertype (protocol) .... 0x800 [ipv4]\n")) << text;
}

// An ethertype the dump does not decode (0x0806 here) ends the text right after the ethertype
// line, with no trailing newline, and offset still moves past the 14 link bytes.
TEST(PacketDumpTest, UnknownEthertype) {
    Bytes frame = concat({ethernet(0x0806), Bytes(28, 0)});
    size_t offset = 0;
    std::string text = T::pktL2L3Dump(frame, frame.size(), offset);
    EXPECT_EQ(14u, offset);
    const std::string tail = "- ethertype (protocol) .... 0x806 (unknown type)";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

// 14 Ethernet bytes plus 20 IPv4 bytes put TCP at 34 (0x0022), but offset reports only the L3
// start, 14. Ports and lengths are padded to four hex digits, while the sequence number is printed
// without leading zeros.
TEST(PacketDumpTest, TcpInIpv4InEthernet) {
    Bytes frame = concat({ethernet(0x0800), ipv4(6, 40), tcpSynAck()});
    size_t offset = 0;
    std::string text = T::pktL2L3Dump(frame, frame.size(), offset);
    EXPECT_EQ(14u, offset);
    for (const char* line : {
             "L3: IPv4 header at offset 0x000e: ",
             "- version ................. 4\n",
             "- length .................. 0x0028 [40]\n",
             "- id ...................... 0x1234 [4660]\n",
             "- protocol ................ 6 [TCP]\n",
             "- chksum .................. 0xabcd\n",
             "- src ..................... 10.0.0.2\n",
             "- dst ..................... 203.0.113.7\n",
             "L3: TCP header at offset 0x0022: ",
             "- sport ................... 0x01bb [443]\n",
             "- dport ................... 0xc738 [51000]\n",
             "- seq ..................... 0x1020304 [16909060]\n",
             "- data offset ............. 20\n",
             "- flags ................... 0x12 [SYN, ACK]\n",
         }) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
}

// A UDP total length of 36 is 20 IPv4 bytes, 8 UDP bytes and 8 payload bytes. The ports 0x0035 and
// 0xd431 must come back as 53 and 54321.
TEST(PacketDumpTest, UdpAndOtherProtocols) {
    Bytes udp{0x00, 0x35, 0xd4, 0x31, 0x00, 0x10, 0, 0};
    Bytes frame = concat({ethernet(0x0800), ipv4(17, 36), udp, Bytes(8, 0)});
    size_t offset = 0;
    std::string text = T::pktL2L3Dump(frame, frame.size(), offset);
    EXPECT_TRUE(contains(text, "L3: UDP header at offset 0x0022: ")) << text;
    EXPECT_TRUE(contains(text, "- sport ................... 0x0035 [53]\n")) << text;
    EXPECT_TRUE(contains(text, "- dport ................... 0xd431 [54321]\n")) << text;
    EXPECT_TRUE(contains(text, "- len ..................... 0x0010 [16]\n")) << text;

    // ICMP: the text ends after the destination address.
    Bytes icmp = concat({ethernet(0x0800), ipv4(1, 28), Bytes(8, 0)});
    // Reset before the next call, as every call in these tests starts from 0.
    offset = 0;
    text = T::pktL2L3Dump(icmp, icmp.size(), offset);
    const std::string tail = "- dst ..................... 203.0.113.7";
    // ICMP gets only its protocol name and no transport header section, so the text ends at the
    // destination line.
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    EXPECT_TRUE(contains(text, "[ICMP]"));
}

TEST(PacketDumpTest, Ipv4InIpv6) {
    // Ethertype 0x86DD with next header 4 makes the dump decode an inner IPv4 header at 14 + 40 =
    // 54 (0x0036) and its TCP header at 54 + 20 = 74 (0x004a).
    Bytes frame = concat({ethernet(0x86DD), ipv6(4, 40), ipv4(6, 40), tcpSynAck()});
    size_t offset = 0;
    std::string text = T::pktL2L3Dump(frame, frame.size(), offset);
    // Here offset ends at 54, the inner L3 start, unlike the 14 of a plain IPv4 frame.
    EXPECT_EQ(54u, offset);
    for (const char* line : {
             "- ethertype (protocol) .... 0x86dd [ipv6]\n",
             "L3: IPv6 header at offset 0x000e: ",
             "- version ................. 6\n",
             "- payload length .......... 0x0028 [40]\n",
             "- next .................... 4 [IP-in-IP]\n",
             "- hop limit ............... 0x40 [64]\n",
             "- src ..................... 2001:db8::1\n",
             "- dst ..................... 2001:db8::2\n",
             "IPv4-in-IPv6: L3: IPv4 header at offset 0x0036: ",
             "L3: TCP header at offset 0x004a: ",
         }) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
}

TEST(PacketDumpTest, CutFramesNeverReadPastTheBuffer) {
    Bytes tcpLongHeader = tcpSynAck();
    tcpLongHeader[12] = 0xF0;  // claims a 60-byte header
    // The frames are a consistent TCP packet, one whose IPv4 length and TCP data offset both claim
    // more bytes than are present, a UDP packet, and IPv4-in-IPv6.
    const Bytes frames[] = {
        concat({ethernet(0x0800), ipv4(6, 40), tcpSynAck()}),
        concat({ethernet(0x0800), ipv4(6, 80), tcpLongHeader}),
        concat({ethernet(0x0800), ipv4(17, 28), Bytes(8, 0)}),
        concat({ethernet(0x86DD), ipv6(4, 40), ipv4(6, 40), tcpSynAck()}),
    };
    for (const auto& full : frames) {
        // Every prefix from 0 bytes to the whole frame is tried, so each header boundary and each
        // partly present field is hit. The loop checks no text, only that nothing fails under the
        // AddressSanitizer label.
        for (size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            // Exactly n bytes on the heap, so that any read past them is caught.
            const Bytes cut(full.begin(), full.begin() + n);
            size_t offset = 0;
            T::pktL2L3Dump(cut, n, offset);
            offset = 0;
            // A length 100 bytes above the vector's size means the dumps must stop at the buffer,
            // not trust the length argument.
            T::pktL2L3Dump(cut, n + 100, offset);
            T::hexDumpPacket(cut, n + 100);
            // The raw array holds n + 1 bytes while pktL3IPv4Dump is told n, and the L3 start of
            // 14 is passed even when n is below 14.
            std::unique_ptr<uint8_t[]> raw(new uint8_t[n + 1]);
            std::copy(cut.begin(), cut.end(), raw.get());
            size_t l3 = 14;
            T::pktL3IPv4Dump(raw.get(), n, l3);
        }
    }
    // A cut IPv6 header says so.
    Bytes cut = concat({ethernet(0x86DD), Bytes(20, 0)});
    size_t offset = 0;
    // Only 20 of the 40 IPv6 header bytes follow the Ethernet header.
    EXPECT_TRUE(contains(T::pktL2L3Dump(cut, cut.size(), offset), "truncated"));
}

TEST(PacketDumpTest, WholePacketDumps) {
    const Bytes built = concat({ethernet(0x0800), ipv4(6, 40), tcpSynAck()});
    const Bytes frame(built.begin(), built.end());  // capacity == size, as the packet form copies
    std::string text = T::hexDumpPacket(frame, frame.size());
    // The text opens with the byte count, 14 + 20 + 20 = 54, then the capacity, carries the full
    // L2/L3 decode, and ends in a newline.
    EXPECT_EQ(0u, text.find("54 bytes (capacity is "));
    EXPECT_TRUE(contains(text, "- flags ................... 0x12 [SYN, ACK]\n"));
    EXPECT_EQ('\n', text.back());

    Packet packet(frame);
    // The Packet overload must give the very same text, capacity line included.
    EXPECT_EQ(text, T::hexDumpPacket(packet));
}

TEST(TunHeaderTest, SizesAndPayloadLength) {
    // Versions 1 to 3 all have an 8-byte header, and 0, 4 and -1 throw.
    for (int v : {1, 2, 3}) {
        EXPECT_EQ(8u, T::TunHeader::size(static_cast<T::TunHeader::EProtocolVersion>(v)));
    }
    for (int v : {0, 4, -1}) {
        SCOPED_TRACE(v);
        EXPECT_THROW(T::TunHeader::size(static_cast<T::TunHeader::EProtocolVersion>(v)), T::Exception);
    }
    try {
        T::TunHeader::size(static_cast<T::TunHeader::EProtocolVersion>(4));
    } catch (const T::Exception& e) {
        // The message gives the bad version in decimal and as four hex digits.
        EXPECT_EQ("unknown tunnel header version 4 (0x0004)", std::string(e.what()));
    }

    const uint8_t v1[8] = {0x50, 0x4F, 0, 0, 0x01, 0x00, 0x00, 0x09};
    const auto* h1 = reinterpret_cast<const TunnelHeader*>(v1);
    EXPECT_EQ(256u, T::TunHeader::payloadLength(h1));
    EXPECT_EQ(1, T::TunHeader::version(h1));
    // The first two bytes are swapped relative to v1, so payloadLength throws its own
    // invalid-header message instead of returning a length.
    const uint8_t bad[8] = {0x4F, 0x50, 0, 0, 0, 1, 0, 1};
    try {
        T::TunHeader::payloadLength(reinterpret_cast<const TunnelHeader*>(bad));
        FAIL() << "no exception";
    } catch (const T::Exception& e) {
        EXPECT_EQ("cannot determine payload length from an invalid tunnel header", std::string(e.what()));
    }
    // A null header throws too.
    EXPECT_THROW(T::TunHeader::payloadLength(nullptr), T::Exception);
}

TEST(TunHeaderTest, DumpsHeaderAndPayload) {
    // A valid header, then 0xaa filler up to 24 bytes in total.
    Bytes packet{0x51, 0x4F, 0, 0, 0x00, 0x10, 0x00, 0x02};
    packet.resize(24, 0xaa);
    const auto* hdr = reinterpret_cast<const TunnelHeader1*>(packet.data());
    // With only a pointer, the dump must take its size from the header itself, and it reports all
    // 24 bytes.
    std::string text = T::hexDumpPacket(hdr);
    EXPECT_EQ(0u, text.find("24 bytes (capacity is ")) << text;
    // Bounded: only what is there.
    EXPECT_EQ(0u, T::hexDumpPacket(hdr, 20).find("20 bytes ("));

    // Eight bytes that fail the header check are still dumped, under a not-valid prefix, and a
    // null pointer gets the same prefix.
    Bytes other{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    text = T::hexDumpPacket(reinterpret_cast<const TunnelHeader1*>(other.data()));
    EXPECT_EQ(0u, text.find("Not a valid Tamsel packet: 8 bytes (capacity is ")) << text;
    EXPECT_EQ(0u, T::hexDumpPacket(nullptr).find("Not a valid Tamsel packet: "));

    // The leading bytes match the valid header but the later ones differ, and the dump throws
    // instead of printing.
    Bytes badVersion{0x51, 0x4F, 0, 0, 0, 0, 0, 9};
    EXPECT_THROW(T::hexDumpPacket(reinterpret_cast<const TunnelHeader1*>(badVersion.data())), T::Exception);
}
