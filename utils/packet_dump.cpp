/*
 * Turns raw packet bytes into debug text: a hex table from T::hexDump, then a decoding of the
 * Ethernet header and the IPv6 or IPv4 header behind it, with the UDP or TCP header behind IPv4.
 * The IPacket and tunnel-header overloads copy their bytes into a vector and go through
 * hexDumpPacket(vector, size), which calls pktL2L3Dump. pktL2L3Dump hands IPv4, bare or carried in
 * IPv6, to the anonymous ipv4Dump, and both pktL3IPv4Dump overloads call ipv4Dump directly. Each
 * IP or transport header is decoded only after a check that enough bytes remain; otherwise a
 * truncated line takes its place.
 */
#include "utils/packet_dump.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "utils/ip_addr.h"
#include "utils/network_helpers.h"
#include "utils/ttypes.h"

namespace {

// These are fixed header sizes in bytes; the TCP value is only the minimum, and the real TCP
// length comes from its data offset field.
constexpr size_t kEthernetLength = 14;
constexpr size_t kIpv6Length = 40;
constexpr size_t kIpv4Length = 20;
constexpr size_t kUdpLength = 8;
constexpr size_t kTcpMinLength = 20;
// The most the IPv4 decoding reads: a 20-byte header and a 60-byte TCP header.
constexpr size_t kIpv4DumpMaxLength = kIpv4Length + 60;

// Reads a big-endian (network order) value: bytes 0x86 0xDD give 0x86DD. be32 does the same over
// four bytes.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Hexadecimal, lower case, at least width digits.
std::string hex(unsigned long value, int width) {
    std::ostringstream s;
    // setw only sets a minimum, so hex(5, 4) gives "0005" and hex(0x800, 2) gives "800"; longer
    // values are never cut.
    s << std::hex << std::setw(width) << std::setfill('0') << value;
    return s.str();
}

std::string macText(const uint8_t* p) {
    IPacket::mac mac;
    std::memcpy(mac.addr, p, sizeof(mac.addr));
    return mac_to_string(mac);
}

std::string truncatedLine(const char* what, size_t offset, size_t have) {
    // For example, ("L3: UDP header at offset 0x", 0x22, 3) gives "L3: UDP header at offset
    // 0x0022: truncated (3 bytes)".
    return std::string(what) + hex(offset, 4) + ": truncated (" + std::to_string(have) + " bytes)";
}

void portLines(std::ostringstream& out, const uint8_t* l4) {
    // UDP and TCP both keep the source and destination ports in their first four bytes, so one
    // helper serves both.
    out << "- sport ................... 0x" << hex(be16(l4), 4) << " [" << std::dec << be16(l4) << "]" << std::endl;
    out << "- dport ................... 0x" << hex(be16(l4 + 2), 4) << " [" << std::dec << be16(l4 + 2) << "]"
        << std::endl;
}

std::string ipv4Dump(const uint8_t* data, size_t len, size_t offset) {
    std::ostringstream out;
    // offset > len is tested first so that len - offset cannot wrap around. A null data pointer
    // takes the same path.
    if (data == nullptr || offset > len || len - offset < kIpv4Length) {
        return truncatedLine("L3: IPv4 header at offset 0x", offset, offset > len ? 0 : len - offset);
    }
    const uint8_t* ip = data + offset;
    // The protocol byte sits at index 9. Only 17 (UDP) and 6 (TCP) are decoded further, and the
    // transport header is looked for right after the fixed 20 bytes.
    const uint8_t protocol = ip[9];
    out << "L3: IPv4 header at offset 0x" << hex(offset, 4) << ": " << T::hexDump(ip, kIpv4Length, 0) << std::endl;
    out << "- version ................. " << std::dec << (ip[0] >> 4) << std::endl;
    out << "- length .................. 0x" << hex(be16(ip + 2), 4) << " [" << std::dec << be16(ip + 2) << "]"
        << std::endl;
    out << "- id ...................... 0x" << hex(be16(ip + 4), 4) << " [" << std::dec << be16(ip + 4) << "]"
        << std::endl;
    out << "- protocol ................ " << std::dec << static_cast<int>(protocol) << " ["
        << common_protocol_number_to_string(protocol) << "]" << std::endl;
    out << "- chksum .................. 0x" << hex(be16(ip + 10), 4) << std::endl;
    out << "- src ..................... " << Ipv4Addr(ip + 12, 4, 32).to_string(false) << std::endl;
    // There is no newline here: the UDP and TCP branches write it before their own lines, so for
    // other protocols the text ends on the dst line.
    out << "- dst ..................... " << Ipv4Addr(ip + 16, 4, 32).to_string(false);

    const size_t l4Offset = offset + kIpv4Length;
    // This cannot wrap, because the check at the top guarantees at least 20 bytes from offset.
    const size_t l4Have = len - l4Offset;
    const uint8_t* l4 = data + l4Offset;
    if (protocol == 17) {
        out << std::endl;
        if (l4Have < kUdpLength) {
            out << truncatedLine("L3: UDP header at offset 0x", l4Offset, l4Have);
            return out.str();
        }
        out << "L3: UDP header at offset 0x" << hex(l4Offset, 4) << ": " << T::hexDump(l4, kUdpLength, 0)
            << std::endl;
        portLines(out, l4);
        out << "- len ..................... 0x" << hex(be16(l4 + 4), 4) << " [" << std::dec << be16(l4 + 4) << "]"
            << std::endl;
    } else if (protocol == 6) {
        out << std::endl;
        if (l4Have < kTcpMinLength) {
            out << truncatedLine("L3: TCP header at offset 0x", l4Offset, l4Have);
            return out.str();
        }
        // The data offset is the high nibble of byte 12, counted in 32-bit words: 0x50 gives 20
        // bytes and 0xF0 gives 60. The hex table is cut to the bytes actually present.
        const size_t tcpLength = 4u * (l4[12] >> 4);
        out << "L3: TCP header at offset 0x" << hex(l4Offset, 4) << ": "
            << T::hexDump(l4, std::min(tcpLength, l4Have), 0) << std::endl;
        portLines(out, l4);
        out << "- seq ..................... 0x" << hex(be32(l4 + 4), 4) << " [" << std::dec << be32(l4 + 4) << "]"
            << std::endl;
        out << "- data offset ............. " << std::dec << tcpLength << std::endl;
        out << "- flags ................... 0x" << hex(l4[13], 2) << " [" << tcp_flag_str(l4[13]) << "]"
            << std::endl;
    }
    return out.str();
}

std::string notValid(const TunnelHeader1* hdr, size_t available) {
    std::string text = "Not a valid Tamsel packet: ";
    if (hdr == nullptr) {
        return text + "no header";
    }
    // At most one TunnelHeader's worth of bytes is shown, and fewer when less is available.
    return text + T::hexDump(reinterpret_cast<const uint8_t*>(hdr), std::min(available, sizeof(TunnelHeader)), 0);
}

} // namespace

namespace T {

std::string hexDumpPacket(const IPacket& pkt) {
    const uint8_t* raw = pkt.getRawPacket();
    // A null raw packet counts as empty, so the vector range below is empty too.
    const size_t size = raw != nullptr ? pkt.getSize() : 0;
    std::vector<uint8_t> bytes(raw, raw + size);
    return hexDumpPacket(bytes, size);
}

std::string hexDumpPacket(const std::vector<uint8_t>& bytes, size_t size) {
    // Clamping to the vector means neither T::hexDump nor pktL2L3Dump is handed more bytes than
    // the vector holds.
    size = std::min(size, bytes.size());
    std::ostringstream out;
    // offset is local, so the advance pktL2L3Dump makes is not reported to the caller.
    size_t offset = 0;
    out << T::hexDump(bytes, size, 0) << std::endl << pktL2L3Dump(bytes, size, offset) << std::endl;
    return out.str();
}

std::string hexDumpPacket(const TunnelHeader1* hdr) {
    if (!TunHeader::isValid(hdr)) {
        // A full header's size is passed as the available byte count, so hdr must point to at
        // least that much.
        return notValid(hdr, sizeof(TunnelHeader));
    }
    // The total length is the header size for the header's version plus its payload length. The
    // bounded overload then dumps exactly that many bytes.
    const size_t total =
        TunHeader::size(static_cast<TunHeader::EProtocolVersion>(TunHeader::version(hdr))) +
        TunHeader::payloadLength(hdr);
    return hexDumpPacket(hdr, total);
}

std::string hexDumpPacket(const TunnelHeader1* hdr, size_t available) {
    // Because of short-circuit order, isValid is called only once a whole TunnelHeader is known to
    // be present.
    if (available < sizeof(TunnelHeader) || !TunHeader::isValid(hdr)) {
        return notValid(hdr, available);
    }
    const size_t total =
        TunHeader::size(static_cast<TunHeader::EProtocolVersion>(TunHeader::version(hdr))) +
        TunHeader::payloadLength(hdr);
    const uint8_t* start = reinterpret_cast<const uint8_t*>(hdr);
    // A capture shorter than the packet dumps what is there; a longer one is cut at the packet's
    // end.
    const size_t n = std::min(total, available);
    std::vector<uint8_t> bytes(start, start + n);
    return hexDumpPacket(bytes, n);
}

std::string pktL2L3Dump(const std::vector<uint8_t>& bytes, size_t len, size_t& offset) {
    len = std::min(len, bytes.size());
    // The comparison is strict, so at least 15 bytes must follow offset. A bare 14-byte header
    // gives an empty string and leaves offset as it was.
    if (!(offset + kEthernetLength < len)) {
        return std::string();
    }
    const uint8_t* data = bytes.data();
    const uint8_t* eth = data + offset;
    // The ethertype follows the two 6-byte MAC addresses, with the destination first.
    const uint16_t ethertype = be16(eth + 12);
    std::ostringstream out;
    out << "L2: ethernet header at offset 0x" << hex(offset, 4) << ": " << T::hexDump(eth, kEthernetLength, 0)
        << std::endl;
    out << "- dst mac ................. " << macText(eth) << std::endl;
    out << "- src mac ................. " << macText(eth + 6) << std::endl;
    // With width 2, ethertype 0x0800 prints as 0x800 and 0x86DD as 0x86dd.
    out << "- ethertype (protocol) .... 0x" << hex(ethertype, 2);
    offset += kEthernetLength;

    if (ethertype == 0x86DD) {
        out << " [ipv6]" << std::endl;
        // This cannot wrap, because the entry check left len greater than offset + 14.
        if (len - offset < kIpv6Length) {
            out << truncatedLine("L3: IPv6 header at offset 0x", offset, len - offset);
            return out.str();
        }
        const uint8_t* ip6 = data + offset;
        // The next-header field is byte 6. Only 4 (IPv4) is decoded further, so any other value
        // ends the text at the dst line.
        const uint8_t next = ip6[6];
        out << "L3: IPv6 header at offset 0x" << hex(offset, 4) << ": " << T::hexDump(ip6, kIpv6Length, 0)
            << std::endl;
        out << "- version ................. " << std::dec << (ip6[0] >> 4) << std::endl;
        out << "- payload length .......... 0x" << hex(be16(ip6 + 4), 4) << " [" << std::dec << be16(ip6 + 4) << "]"
            << std::endl;
        out << "- next .................... " << std::dec << static_cast<int>(next) << " ["
            << common_protocol_number_to_string(next) << "]" << std::endl;
        out << "- hop limit ............... 0x" << hex(ip6[7], 2) << " [" << std::dec << static_cast<int>(ip6[7])
            << "]" << std::endl;
        out << "- src ..................... " << Ipv6Addr(ip6 + 8, 16, 128).to_string(false) << std::endl;
        out << "- dst ..................... " << Ipv6Addr(ip6 + 24, 16, 128).to_string(false);
        // offset ends just past the IPv6 header. ipv4Dump takes it by value, so a carried IPv4
        // header never advances it further.
        offset += kIpv6Length;
        if (next == 4) {
            out << std::endl << "IPv4-in-IPv6: " << ipv4Dump(data, len, offset);
        }
    } else if (ethertype == 0x0800) {
        out << " [ipv4]" << std::endl << ipv4Dump(data, len, offset);
    } else {
        out << " (unknown type)";
    }
    return out.str();
}

std::string pktL3IPv4Dump(const uint8_t* data, size_t& offset) {
    // This assumes 80 readable bytes from offset: the 20-byte IPv4 header plus the longest,
    // 60-byte TCP header. All checks run against that bound, not against the real buffer.
    return ipv4Dump(data, offset + kIpv4DumpMaxLength, offset);
}

std::string pktL3IPv4Dump(const uint8_t* data, size_t len, size_t& offset) {
    return ipv4Dump(data, len, offset);
}

} // namespace T
