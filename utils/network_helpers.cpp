/*
 * Packet and address helpers: ones'-complement checksums for IPv4 headers, their ICMP/UDP/TCP
 * payloads and IPv6 UDP, netmask-to-prefix counting, host lookups through IteratorAddrinfo, text
 * forms of MAC and IPv6 addresses, TCP flags and protocol numbers, private-network matching and
 * NAT64 prefix discovery. Every checksum path runs through sumWords, which adds 16-bit words in
 * memory order, and fold, which folds the carries back in and complements. The NAT64 path resolves
 * a host for both families in CheckForNat64Dns64Env, then tests every IPv4/IPv6 pair with
 * Ipv4EmbeddedInIpv6. The only state the functions share is the logger and the constant tables.
 */
#include "utils/network_helpers.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "utils/address_iterators.h"
#include "utils/log.h"
#include "utils/string_converter.h"
#include "utils/ttypes.h"

static LogSource logger("network_helpers", nullptr);

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kMinIPv4Header = 20;

// Private networks: network words (network byte order) and first-octet texts with prefix lengths.
const uint32_t rfc1918_nets[3] = {htonl(0x0A000000), htonl(0xAC100000), htonl(0xC0A80000)};
// Row i here pairs with row i of rfc1918_nets: getLocalIps matches on the first-octet text, and
// isRfc1918Network takes the prefix length, so the two tables must keep the same row order.
const std::pair<std::string, uint32_t> rfc1918_masks[3] = {{"10", 8}, {"172", 12}, {"192", 16}};

// NAT64 prefix lengths of RFC 6052, in bytes, ascending.
const unsigned kNat64PrefixBytes[] = {4, 5, 6, 7, 8, 12};

// Sum of 16-bit words in memory order; an odd last byte is padded with a zero byte.
uint64_t sumWords(const uint8_t* p, size_t len, uint64_t sum = 0) {
  // memcpy reads each word without alignment demands; because words are summed in memory order,
  // the folded result already has the byte order of the packet and is stored back without a swap.
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, sizeof(w));
    sum += w;
  }
  // An odd tail such as byte 0x03 becomes the bytes 03 00, which is the zero padding the checksum
  // calls for.
  if (i < len) {
    const uint8_t last[2] = {p[i], 0};
    uint16_t w;
    std::memcpy(&w, last, sizeof(w));
    sum += w;
  }
  return sum;
}

uint16_t fold(uint64_t sum) {
  // One pass is not always enough: 0x2FFFF gives 0x2 + 0xFFFF = 0x10001, then 0x1 + 0x1 = 0x0002,
  // and the complement is 0xFFFD.
  while (sum >> 16)
    sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Copies the value as it is, with no byte swap, so checksums go back in the order in which they
// were computed.
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Offset of the checksum field in the transport header, or -1 for another protocol.
int checksumOffset(uint8_t protocol) {
  switch (protocol) {
  // Byte position of the checksum inside the ICMP, UDP and TCP headers.
  case kProtoIcmp: return 2;
  case kProtoUdp: return 6;
  case kProtoTcp: return 16;
  default: return -1;
  }
}

// Transport checksum of n bytes at transport (header at ip); the field must lie within n.
void transportChecksum(uint8_t* ip, uint8_t* transport, size_t n) {
  // Byte 9 of the IPv4 header is the protocol field.
  const uint8_t protocol = ip[9];
  const int offset = checksumOffset(protocol);
  if (offset < 0) {
    TLOG(logger, LL_DEBUG, "Checksum not calculated for unknown protocol: " << static_cast<int>(protocol));
    return;
  }
  // The field is zeroed first so that its old contents do not enter the new sum.
  store16(transport + offset, 0);
  uint16_t sum;
  // ICMP is summed alone; UDP and TCP also include the pseudo header built from the source and
  // destination addresses at bytes 12 and 16.
  if (protocol == kProtoIcmp)
    sum = CalcChecksum(reinterpret_cast<uint16_t*>(transport), static_cast<int>(n));
  else
    sum = CalculateChecksumWithPseudoHeader(protocol, AF_INET, static_cast<uint16_t>(n),
                                            reinterpret_cast<uint16_t*>(ip + 12), reinterpret_cast<uint16_t*>(ip + 16),
                                            reinterpret_cast<uint16_t*>(transport));
  store16(transport + offset, sum);
}

void headerChecksum(uint8_t* ip, size_t h) {
  // Bytes 10-11 hold the header checksum; they are cleared before the h header bytes are summed.
  store16(ip + 10, 0);
  store16(ip + 10, CalcChecksum(reinterpret_cast<uint16_t*>(ip), static_cast<int>(h)));
}

} // namespace

// --- Checksums -----------------------------------------------------------------------------------

uint16_t CalcChecksum(uint16_t* data, int length) {
  // A null pointer or a length of zero or less gives fold(0), which is 0xFFFF.
  if (data == nullptr || length <= 0)
    return fold(0);
  return fold(sumWords(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)));
}

uint16_t CalculateChecksumWithPseudoHeader(uint8_t protocol, uint16_t family, uint16_t length, uint16_t* source,
                                           uint16_t* destination, volatile uint16_t* data) {
  uint64_t sum = sumWords(reinterpret_cast<const uint8_t*>(const_cast<uint16_t*>(data)), length);
  size_t addressBytes = 0;
  // Only AF_INET (4-byte) and AF_INET6 (16-byte) addresses enter the sum; any other family gives a
  // sum that holds only the data, protocol and length.
  if (family == AF_INET)
    addressBytes = 4;
  else if (family == AF_INET6)
    addressBytes = 16;
  if (addressBytes != 0) {
    sum = sumWords(reinterpret_cast<const uint8_t*>(source), addressBytes, sum);
    sum = sumWords(reinterpret_cast<const uint8_t*>(destination), addressBytes, sum);
  }
  // htons puts protocol and length in network order, matching the memory-order words summed above.
  sum += htons(protocol);
  sum += htons(length);
  return fold(sum);
}

void CalculateV4Checksum(ipv4_hdr* ip, bool headerOnly) {
  auto* p = reinterpret_cast<uint8_t*>(ip);
  // The low nibble of byte 0 counts 32-bit words, so 0x45 gives a 20-byte header.
  const size_t h = 4u * (p[0] & 0x0F);
  headerChecksum(p, h);
  if (headerOnly)
    return;
  // The total length comes from bytes 2-3; the buffer must really hold that many bytes, because
  // nothing here checks it. When total is below h, only the header checksum is written.
  const size_t total = ntohs(load16(p + 2));
  if (total >= h)
    transportChecksum(p, p + h, total - h);
}

bool CalculateV4ChecksumChecked(ipv4_hdr* ip, size_t available, bool headerOnly) {
  // Every check runs before anything is written, so a false return leaves the buffer unchanged.
  if (ip == nullptr || available < kMinIPv4Header)
    return false;
  auto* p = reinterpret_cast<uint8_t*>(ip);
  const size_t h = 4u * (p[0] & 0x0F);
  const size_t total = ntohs(load16(p + 2));
  if (h < kMinIPv4Header || total < h || total > available)
    return false;
  const int offset = checksumOffset(p[9]);
  // The transport part must reach past its checksum field: UDP (offset 6) needs total - h of at
  // least 8. An unknown protocol passes, gets only its header checksum (transportChecksum logs and
  // returns) and still yields true.
  if (!headerOnly && offset >= 0 && total - h < static_cast<size_t>(offset) + 2)
    return false;
  headerChecksum(p, h);
  if (!headerOnly)
    transportChecksum(p, p + h, total - h);
  return true;
}

void SetProtocolChecksum(ipv4_hdr* ip, uint16_t value) {
  auto* p = reinterpret_cast<uint8_t*>(ip);
  const int offset = checksumOffset(p[9]);
  if (offset < 0) {
    TLOG(logger, LL_ERROR, "Checksum not set for unknown protocol: " << static_cast<int>(p[9]));
    return;
  }
  const size_t h = 4u * (p[0] & 0x0F);
  // The value is written unswapped at header length plus field offset; the packet length is not
  // checked here.
  std::memcpy(p + h + offset, &value, sizeof(value));
}

// Builds the data to sum in scratch: source and destination addresses, a 4-byte big-endian UDP
// length (payload + 8), eight bytes ending in next header 17, and the UDP header with its checksum
// zeroed, which makes 52 bytes, then the payload. Scratch must hold 52 + payloadLength bytes plus
// one padding byte when that length is odd.
uint16_t ComputeUdpPseudoHeaderChecksumV6(uint8_t* scratch, ip6_hdr* ip, udp_hdr* udp, uint8_t* payload,
                                          int payloadLength) {
  // A negative payloadLength counts as no payload.
  const size_t len = payloadLength > 0 ? static_cast<size_t>(payloadLength) : 0;
  uint8_t* q = scratch;
  std::memcpy(q, &ip->ip6_src, 16);
  q += 16;
  std::memcpy(q, &ip->ip6_dst, 16);
  q += 16;
  // The length in the sum comes from payloadLength; the udp->length field is only copied into the
  // header part.
  const uint32_t udpLength = htonl(static_cast<uint32_t>(len + 8));
  std::memcpy(q, &udpLength, 4);
  q += 4;
  const uint8_t zerosAndNext[8] = {0, 0, 0, 0, 0, 0, 0, 17};
  std::memcpy(q, zerosAndNext, 8);
  q += 8;
  std::memcpy(q, &udp->src_port, 2);
  std::memcpy(q + 2, &udp->dst_port, 2);
  std::memcpy(q + 4, &udp->length, 2);
  q[6] = q[7] = 0;
  q += 8;
  if (len > 0)
    std::memcpy(q, payload, len);
  size_t total = 52 + len;
  if (len % 2 != 0)
    scratch[total++] = 0;
  const uint16_t sum = CalcChecksum(reinterpret_cast<uint16_t*>(scratch), static_cast<int>(total));
  // The sum is stored in memory order and also returned.
  std::memcpy(&udp->checksum, &sum, sizeof(sum));
  return sum;
}

// --- Netmasks --------------------------------------------------------------------------------------

unsigned ComputePrefixFromNetMask(const uint8_t* mask, unsigned length) {
  if (mask == nullptr)
    return 0;
  unsigned bits = 0;
  for (unsigned i = 0; i < length; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b & 1) == 0)
        return bits;
      ++bits;
    }
  }
  return bits;
}

unsigned ComputePrefixFromNetMask(const in_addr& mask) {
  return ComputePrefixFromNetMask(reinterpret_cast<const uint8_t*>(&mask), 4);
}

unsigned ComputePrefixFromNetMask(std::string mask) {
  in_addr m{};
  // Text that inet_pton rejects gives 0, the same result as a /0 mask.
  if (inet_pton(AF_INET, mask.c_str(), &m) != 1)
    return 0;
  return ComputePrefixFromNetMask(m);
}

// --- Resolution --------------------------------------------------------------------------------------

std::string ResolverHostName(const std::string& host) {
  // A name without a dot gets ".local" added ("printer" becomes "printer.local"); any dotted name
  // is used as given.
  return host.find('.') == std::string::npos ? host + ".local" : host;
}

// True only when at least one AF_INET entry with a large enough sockaddr was stored; a
// std::runtime_error from the lookup clears out and gives false.
bool DoesHostResolveV4(const std::string& host, std::set<Ipv4Addr>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  try {
    IteratorAddrinfo list(ResolverHostName(host).c_str(), nullptr, &hints);
    for (const addrinfo& ai : list)
      if (ai.ai_family == AF_INET && ai.ai_addr != nullptr && ai.ai_addrlen >= sizeof(sockaddr_in))
        out.insert(Ipv4Addr(reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr, 32));
  } catch (const std::runtime_error&) {
    out.clear();
    return false;
  }
  return !out.empty();
}

bool DoesHostResolveV6(const std::string& host, std::set<Ipv6Addr>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  try {
    IteratorAddrinfo list(ResolverHostName(host).c_str(), nullptr, &hints);
    bool any = false;
    for (const addrinfo& ai : list) {
      any = true;
      if (ai.ai_family == AF_INET6 && ai.ai_addr != nullptr && ai.ai_addrlen >= sizeof(sockaddr_in6))
        out.insert(Ipv6Addr(reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr, 128));
    }
    // Unlike the IPv4 variant, this is true whenever the lookup returned any entry, even if none
    // was stored, so callers must also check out.empty().
    return any;
  } catch (const std::runtime_error&) {
    out.clear();
    return false;
  }
}

bool DoesHostResolveTypeA(const char* host) {
  if (host == nullptr)
    return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  try {
    IteratorAddrinfo list(ResolverHostName(host).c_str(), nullptr, &hints);
    // Only tests whether the lookup returned at least one entry.
    return list.begin() != list.end();
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool GenerateUniqueHostname(const std::string& first, const std::string& base, std::string& out) {
  // A name counts as free only if it and its upper- and lower-case forms all fail to resolve; a
  // failed case conversion counts as taken. Each test can cost three lookups.
  auto isFree = [](const std::string& name) {
    std::string upper, lower;
    StringConverter converter;
    if (!converter.utf8_multibyte_to_upper(name, upper) || !converter.utf8_multibyte_to_lower(name, lower))
      return false;
    return !DoesHostResolveTypeA(name.c_str()) && !DoesHostResolveTypeA(upper.c_str()) &&
           !DoesHostResolveTypeA(lower.c_str());
  };
  // The order tried is first, base, then base1 through base10, twelve names in all; when every one
  // resolves, false is returned and out is left unchanged.
  std::vector<std::string> candidates{first, base};
  for (int i = 1; i <= 10; ++i)
    candidates.push_back(base + std::to_string(i));
  for (const auto& name : candidates) {
    if (isFree(name)) {
      out = name;
      return true;
    }
  }
  return false;
}

// --- Hardware addresses and names ---------------------------------------------------------------------

namespace {

std::string macText(const uint8_t* b) {
  char buf[18];
  // Six lower-case hex pairs and five colons make 17 characters, plus the terminator, which is
  // what buf holds.
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

} // namespace

std::string mac_to_string(const IPacket::mac& mac) { return macText(mac.addr); }

std::string mac_to_string(const NetworkInterfaceInfo& info) { return macText(info.hardwareAddress); }

void string_to_mac(const std::string& text, IPacket::mac& out) {
  unsigned short f[6] = {};
  int consumed = -1;
  // %hx takes one to four hex digits per field, and %n records how many characters were read; it
  // is set only when all six fields matched.
  const int n = std::sscanf(text.c_str(), "%hx:%hx:%hx:%hx:%hx:%hx%n", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                            &consumed);
  // The whole text must be read, so trailing text such as "aa:bb:cc:dd:ee:ff x" throws; out is
  // written only after this check passes.
  if (n != 6 || consumed < 0 || static_cast<size_t>(consumed) != text.size())
    throw std::runtime_error("invalid mac address format " + text);
  for (int i = 0; i < 6; ++i)
    out.addr[i] = static_cast<uint8_t>(f[i] & 0xFF);
}

std::string expandMacAndLower(std::string& text) {
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // A part shorter than two characters gets one leading zero: "a:b:c:d:e:f" becomes
    // "0a:0b:0c:0d:0e:0f", and an empty part becomes "0". Longer parts are kept whole.
    if (part.size() < 2)
      part.insert(0, "0");
    // A colon goes before every part except the first.
    if (!result.empty() || start != 0)
      result += ":";
    result += part;
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  return T::tolower(static_cast<const std::string&>(result));
}

// Gives all eight groups as four lower-case hex digits each ("::1" yields seven groups of 0000 and
// then 0001), or an empty string when inet_pton rejects the text; buf fits the 39 characters plus
// the terminator.
std::string expandv6AndLower(std::string& text) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1)
    return std::string();
  char buf[40];
  const uint8_t* b = a.s6_addr;
  std::snprintf(buf, sizeof(buf), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::string tcp_flag_str(int flags) {
  static const std::pair<int, const char*> names[] = {{0x01, "FIN"}, {0x02, "SYN"}, {0x04, "RST"},
                                                      {0x08, "PSH"}, {0x10, "ACK"}, {0x20, "URG"}};
  std::string result;
  // Names are listed from the lowest bit up: 0x12 gives "SYN, ACK". Bits above 0x20 are ignored,
  // and 0 gives an empty string.
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0)
      continue;
    if (!result.empty())
      result += ", ";
    result += name;
  }
  return result;
}

std::string common_protocol_number_to_string(uint8_t protocol) {
  switch (protocol) {
  case 0: return "IP";
  case 1: return "ICMP";
  case 2: return "IGMP";
  case 4: return "IP-in-IP";
  case 6: return "TCP";
  case 8: return "EGP";
  case 17: return "UDP";
  case 41: return "IPv6";
  case 47: return "GRE";
  case 50: return "IPSecESP";
  case 51: return "IPSecAH";
  case 58: return "ICMPv6";
  case 59: return "IPv6None";
  case 89: return "OSPF";
  case 132: return "SCTP";
  default: return "unknown";
  }
}

std::string obscure_json_data(const std::string& json) {
  std::string result = json;
  if (result.empty())
    return result;
  // Each key's string value is replaced by *obscured*; the value starts at the first quote after
  // the colon that follows the key.
  for (const char* key : {"\"password\"", "\"authenticationToken\"", "\"pkcs12Passphrase\""}) {
    size_t pos = result.find(key);
    while (pos != std::string::npos) {
      const size_t colon = result.find(':', pos + std::strlen(key));
      if (colon == std::string::npos)
        break;
      const size_t open = result.find('"', colon + 1);
      if (open == std::string::npos)
        break;
      // The closing quote: an escaped quote inside the value does not end it.
      size_t close = open + 1;
      while (close < result.size() && result[close] != '"')
        close += result[close] == '\\' ? 2 : 1;
      if (close >= result.size())
        break;
      result.replace(open + 1, close - open - 1, "*obscured*");
      // The search resumes from the opening quote, which lies after the key just handled, so that
      // occurrence is not found again.
      pos = result.find(key, open);
    }
  }
  return result;
}

bool inner_packet_is_tcp(const IPacket& packet) {
  // A packet with no data or a size of zero is never TCP.
  if (packet.getRawPacket() == nullptr || packet.getSize() == 0)
    return false;
  return inner_packet_is_tcp(packet.getRawPacket(), packet.getSize());
}

bool inner_packet_is_tcp(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < IPacket::kEthernetHeaderLength)
    return false;
  // The EtherType sits in bytes 12-13, right before the network header.
  const uint16_t type = ntohs(load16(frame + 12));
  const uint8_t* l3 = frame + IPacket::kEthernetHeaderLength;
  const size_t l3Length = length - IPacket::kEthernetHeaderLength;
  // For IPv6 only the next-header byte of the fixed 40-byte header is read: TCP directly, or value
  // 4 with an inner IPv4 header at byte 40, which needs 60 bytes so that its protocol byte (40 +
  // 9) can be read.
  if (type == 0x86DD && l3Length >= 40) {
    if ((l3[0] >> 4) != 6)
      return false;
    if (l3[6] == kProtoTcp)
      return true;
    if (l3[6] == 4 && l3Length >= 60)
      return (l3[40] >> 4) == 4 && l3[40 + 9] == kProtoTcp;
    return false;
  }
  if (type == 0x0800 && l3Length >= 20)
    return (l3[0] >> 4) == 4 && l3[9] == kProtoTcp;
  return false;
}

// --- Private networks ----------------------------------------------------------------------------------

int isRfc1918Network(const in_addr& addr) {
  // Returns the matching row, 0 to 2, of the network tables, or -1. Each row's network is compared
  // with the address taken at that row's prefix length.
  for (int row = 0; row < 3; ++row) {
    const unsigned prefix = rfc1918_masks[row].second;
    const Ipv4Addr network(static_cast<unsigned>(rfc1918_nets[row]), prefix);
    const Ipv4Addr masked(addr, prefix);
    TLOG(logger, LL_DEBUG, "Comparing " << network);
    TLOG(logger, LL_DEBUG, "Comparing " << masked << " to " << network << " with mask " << prefix);
    if (masked == network)
      return row;
  }
  return -1;
}

uint32_t toRfc1918NetworkPrefix(const in_addr& addr) {
  const int row = isRfc1918Network(addr);
  // 0xFFFFFFFF means the address is not private; a matching row gives its network word in network
  // byte order.
  return row < 0 ? 0xFFFFFFFFu : rfc1918_nets[row];
}

// A row outside 0-2 gives the same 0xFFFFFFFF marker.
uint32_t getRfc1918Net(int row) { return row >= 0 && row < 3 ? rfc1918_nets[row] : 0xFFFFFFFFu; }

bool getLocalIps(std::string address, std::list<std::string>& out,
                 std::set<std::pair<Ipv4Addr, unsigned>> hostAddresses) {
  if (hostAddresses.empty())
    return false;
  bool appended = false;
  const Ipv4Addr given(address);
  // Each host address whose network at its own prefix equals the given address's network at that
  // prefix is appended, so several can match. A failed mask() skips that host.
  for (const auto& [host, prefix] : hostAddresses) {
    TLOG(logger, LL_DEBUG, "IPv4: " << host << " mask: " << prefix);
    Ipv4Addr a(given), b(host);
    if (a.mask(static_cast<int>(prefix)) && b.mask(static_cast<int>(prefix)) && a == b) {
      out.push_back(host.to_string(false));
      appended = true;
    }
  }
  if (!appended) {
    const std::string firstOctet = address.substr(0, address.find('.'));
    const Ipv4Addr& last = hostAddresses.rbegin()->first;
    for (const auto& [octet, prefix] : rfc1918_masks) {
      if (firstOctet != octet)
        continue;
      Ipv4Addr a(given), b(last);
      if (a.mask(static_cast<int>(prefix)) && b.mask(static_cast<int>(prefix)) && a == b) {
        TLOG(logger, LL_DEBUG, "Didn't find match to mask, using default " << prefix);
        out.push_back(last.to_string(false));
        appended = true;
      }
      break;
    }
  }
  return appended;
}

// --- NAT64 ------------------------------------------------------------------------------------------------

bool Ipv4EmbeddedInIpv6(const Ipv4Addr& v4, const Ipv6Addr& v6, std::string& prefix) {
  prefix.clear();
  const in6_addr a6 = v6;
  const in_addr a4 = v4;
  const auto* b4 = reinterpret_cast<const uint8_t*>(&a4);
  // Byte 8 (bits 64-71) must be zero in every RFC 6052 layout.
  if (a6.s6_addr[8] != 0)
    return false;
  // Prefix lengths are tried from shortest to longest. For each, the IPv4 bytes must follow the
  // prefix, skipping byte 8, and every byte after them must be zero. At 12 bytes the IPv4 address
  // fills bytes 12-15; at 5 bytes it fills 5, 6, 7 and 9.
  for (unsigned len : kNat64PrefixBytes) {
    bool fits = true;
    unsigned k = 0;
    for (unsigned i = len; i < 16 && fits; ++i) {
      if (i == 8)
        continue;
      const uint8_t expected = k < 4 ? b4[k] : 0;
      fits = a6.s6_addr[i] == expected;
      ++k;
    }
    if (!fits)
      continue;
    in6_addr p{};
    std::memcpy(p.s6_addr, a6.s6_addr, len);
    prefix = Ipv6Addr(p, len * 8).to_string(true);
    return true;
  }
  return false;
}

bool ExtractNat64Prefix(const std::set<Ipv4Addr>& v4, const std::set<Ipv6Addr>& v6, std::string& prefix) {
  std::set<std::string> found;
  // Each IPv6 address adds the prefix from the first IPv4 address that fits it; a set keeps only
  // distinct prefixes.
  for (const auto& a6 : v6) {
    for (const auto& a4 : v4) {
      std::string p;
      if (Ipv4EmbeddedInIpv6(a4, a6, p)) {
        TLOG(logger, LL_DEBUG, "prefix " << p << " extracted for " << a4 << " in " << a6);
        found.insert(p);
        break;
      }
    }
  }
  // Success needs exactly one distinct prefix; none or several clear prefix and give false.
  if (found.size() == 1) {
    prefix = *found.begin();
    TLOG(logger, LL_DEBUG, "common NAT64 prefix found: " << prefix);
    return true;
  }
  TLOG(logger, LL_DEBUG, "no common NAT64 prefix found");
  if (found.size() > 1) {
    std::string list;
    for (const auto& p : found)
      list += " " + p;
    TLOG(logger, LL_DEBUG, "found " << found.size() << " prefixes:" << list);
  }
  prefix.clear();
  return false;
}

bool CheckForNat64Dns64Env(const std::string& host, std::string& prefix) {
  std::set<Ipv4Addr> v4;
  if (!DoesHostResolveV4(host, v4)) {
    TLOG(logger, LL_WARN, "unable to determine if in NAT64/DNS64 environment" << " -- no IPv4 address(es) for "
                                                                                  << host);
    return false;
  }
  std::set<Ipv6Addr> v6;
  // Both families must resolve; v6.empty() is checked because DoesHostResolveV6 can be true
  // without storing any address.
  if (!DoesHostResolveV6(host, v6) || v6.empty())
    return false;
  // The log-level test skips both listing loops when debug output is off.
  if (logger.getLogLevel() >= LL_DEBUG) {
    size_t i = 0;
    for (const auto& a : v4)
      TLOG(logger, LL_DEBUG, "MC IPv4 address(" << ++i << "/" << v4.size() << "): " << a);
    i = 0;
    for (const auto& a : v6)
      TLOG(logger, LL_DEBUG, "MC IPv6 address(" << ++i << "/" << v6.size() << "): " << a);
  }
  return ExtractNat64Prefix(v4, v6, prefix);
}

std::string Nat64Ipv6(const std::string& ipv4Text, const std::string& prefixText) {
  const size_t slash = prefixText.find('/');
  if (slash == std::string::npos || slash + 1 >= prefixText.size())
    return std::string();
  // std::stoi throws on text after the slash that does not start with a number.
  const int n = std::stoi(prefixText.substr(slash + 1));
  const Ipv6Addr prefix(prefixText);
  const Ipv4Addr v4(ipv4Text);
  in6_addr a = prefix;
  // The IPv4 bytes go in from byte n/8 onward, with byte 8 set to zero and skipped: at n = 40 they
  // land in bytes 5, 6, 7 and 9. An n of 128 or more, or a negative n (which becomes large when
  // cast to unsigned), leaves the prefix address unchanged.
  if (static_cast<unsigned>(n) < 128) {
    const in_addr a4 = v4;
    const auto* b4 = reinterpret_cast<const uint8_t*>(&a4);
    unsigned written = 0;
    for (unsigned i = static_cast<unsigned>(n) / 8; i < 16 && written < 4; ++i) {
      if (i == 8) {
        a.s6_addr[8] = 0;
        continue;
      }
      a.s6_addr[i] = b4[written++];
    }
  }
  return Ipv6Addr(a, 128).to_string(false);
}

std::string GenerateFullTunnelAddress(int n) { return "30." + std::to_string(n) + ".0.0"; }
