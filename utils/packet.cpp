/*
 * Implements Packet, a buffer kept as begin <= head <= tail <= end, where [head, tail) holds the
 * packet and the space before head is head-room. The storage is either allocated zeroed and freed
 * by the packet, or borrowed from the caller. The adjustment methods move head or tail only after
 * a bounds check. Every typed accessor reaches its field through within, at or field, starting
 * from the l2_ and l3_ pointers, which only borrow or the setters assign.
 */
#include "utils/packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "utils/log.h"
#include "utils/log_source.h"

static LogSource logger("Packet", nullptr);

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr size_t kIPv4HeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

// memcpy reads the two bytes without an alignment requirement and ntohs turns them into host
// order; store16 does the reverse.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return ntohs(v);
}

void store16(uint8_t* p, uint16_t value) {
  const uint16_t v = htons(value);
  std::memcpy(p, &v, sizeof(v));
}

// Logs each fault of a buffer offered for borrowing; true when there is none.
bool usableBuffer(const uint8_t* buf, size_t bufLen) {
  bool ok = true;
  if (buf == nullptr) {
    TLOG(logger, LL_WARN, "invalid buffer");
    ok = false;
  }
  if (bufLen == 0) {
    TLOG(logger, LL_WARN, "invalid buffer length");
    ok = false;
  }
  return ok;
}

} // namespace

// The storage is zero-filled and head and tail start at begin, so a new packet is empty with all
// of its capacity behind tail; l2_ and l3_ stay null.
Packet::Packet(size_t capacity) {
  owned_ = new uint8_t[capacity]();
  begin_ = end_ = head_ = tail_ = owned_;
  end_ = begin_ + capacity;
}

Packet::Packet(size_t capacity, size_t headroom) : Packet(capacity) { reserve(headroom); }

// put opens size bytes first and cannot fail here; memcpy is skipped for an empty vector, whose
// data() may be null.
Packet::Packet(const std::vector<uint8_t>& bytes) : Packet(bytes.size()) {
  put(bytes.size());
  if (!bytes.empty())
    std::memcpy(head_, bytes.data(), bytes.size());
}

Packet::Packet(uint8_t* buf, size_t bufLen, size_t pktLen, size_t headroom) {
  bool ok = usableBuffer(buf, bufLen);
  if (pktLen == 0 || pktLen > bufLen) {
    TLOG(logger, LL_WARN, "invalid packet size");
    ok = false;
  }
  // A length under 15 bytes is only logged; the buffer is still borrowed.
  if (pktLen < 15)
    TLOG(logger, LL_WARN, "packet size too small");
  // On failure every pointer stays null, so size and capacity both read 0.
  if (ok)
    borrow(buf, bufLen, pktLen, headroom);
}

// The head-room comes out of bufLen: bufLen 100 with headroom 10 leaves 90 bytes, so put(100)
// fails and the packet stays empty.
Packet::Packet(uint8_t* buf, size_t bufLen, size_t headroom) {
  if (usableBuffer(buf, bufLen))
    borrow(buf, bufLen, bufLen, headroom);
}

Packet::~Packet() { delete[] owned_; }

// A borrowed packet whose layout does not fit its buffer is left empty, without header pointers.
void Packet::borrow(uint8_t* buf, size_t bufLen, size_t pktLen, size_t headroom) {
  begin_ = head_ = tail_ = buf;
  end_ = buf + bufLen;
  if (!reserve(headroom) || !put(pktLen)) {
    head_ = tail_ = begin_;
    return;
  }
  // Example: headroom 2 and pktLen 60 give head buf+2, tail buf+62 and l3_ buf+16; with under 14
  // packet bytes l3_ is null.
  l2_ = head_;
  l3_ = getSize() >= kEthernetHeaderLength ? head_ + kEthernetHeaderLength : nullptr;
}

bool Packet::reserve(size_t n) {
  if (n > static_cast<size_t>(end_ - tail_)) {
    TLOG(logger, LL_WARN, "invalid headroom offset adjustment");
    return false;
  }
  head_ += n;
  tail_ += n;
  return true;
}

bool Packet::push(size_t n) {
  if (n > static_cast<size_t>(head_ - begin_)) {
    TLOG(logger, LL_WARN, "invalid head adjustment");
    return false;
  }
  head_ -= n;
  return true;
}

bool Packet::pull(size_t n) {
  bool ok = true;
  if (n > static_cast<size_t>(end_ - head_)) {
    TLOG(logger, LL_WARN, "invalid head adjustment");
    ok = false;
  }
  if (n > getSize()) {
    TLOG(logger, LL_WARN, "head passed tail");
    ok = false;
  }
  if (ok)
    head_ += n;
  return ok;
}

bool Packet::put(size_t n) {
  if (n > static_cast<size_t>(end_ - tail_)) {
    TLOG(logger, LL_WARN, "invalid tail adjustment");
    return false;
  }
  tail_ += n;
  return true;
}

bool Packet::trim(size_t n) {
  // The length is checked against end, not tail, so trim can also lengthen: with size 10 and 100
  // bytes behind head, trim(50) gives size 50.
  if (n > static_cast<size_t>(end_ - head_)) {
    TLOG(logger, LL_WARN, "invalid adjustment size");
    return false;
  }
  tail_ = head_ + n;
  return true;
}

ptrdiff_t Packet::getOffset(uint8_t* p) const {
  // Compared as integers: p may point anywhere.
  const auto pv = reinterpret_cast<uintptr_t>(p);
  const auto bv = reinterpret_cast<uintptr_t>(begin_);
  const auto ev = reinterpret_cast<uintptr_t>(end_);
  // The offset is returned even when the pointer is logged as outside, so it may lie outside 0 to
  // capacity.
  if (pv < bv || pv > ev)
    TLOG(logger, LL_WARN, "pointer not within packet boundary");
  return static_cast<ptrdiff_t>(pv - bv);
}

uint8_t* Packet::within(const uint8_t* p, size_t n) const {
  const auto pv = reinterpret_cast<uintptr_t>(p);
  const auto hv = reinterpret_cast<uintptr_t>(head_);
  const auto tv = reinterpret_cast<uintptr_t>(tail_);
  // n is compared with tail - p instead of being added to p, so a huge n cannot wrap. Example:
  // head 1000, tail 1060, p 1056: n 4 passes, n 5 gives null.
  if (p == nullptr || pv < hv || pv > tv || n > tv - pv || (n == 0 && pv == tv))
    return nullptr;
  return const_cast<uint8_t*>(p);
}

uint8_t* Packet::at(const uint8_t* p, size_t offset) const {
  const auto pv = reinterpret_cast<uintptr_t>(p);
  const auto hv = reinterpret_cast<uintptr_t>(head_);
  const auto tv = reinterpret_cast<uintptr_t>(tail_);
  if (p == nullptr || pv < hv || pv > tv || offset > tv - pv)
    return nullptr;
  return const_cast<uint8_t*>(p) + offset;
}

int Packet::getType() const {
  const uint8_t* l2 = within(getL2HeaderStart(), kEthernetHeaderLength);
  if (l2 == nullptr)
    return TYPE_OTHER;
  switch (load16(l2 + 12)) {
  case kEtherTypeIPv4: return TYPE_IPV4;
  case kEtherTypeIPv6: return TYPE_IPV6;
  case kEtherTypeArp: return TYPE_ARP;
  default: return TYPE_OTHER;
  }
}

uint8_t* Packet::field(const uint8_t* p, size_t offset, size_t n) const {
  const uint8_t* f = at(p, offset);
  return f ? within(f, n) : nullptr;
}

uint8_t* Packet::getInnerHeaderStart() const { return at(getL3HeaderStart(), kIPv6HeaderLength); }

uint8_t* Packet::getUdpPayload() const { return at(getL3HeaderStart(), kIPv4HeaderLength + 8); }

uint8_t* Packet::getTcpPayload(ipv4_hdr* ip) const {
  // Byte 32 past ip is the TCP data-offset byte behind a 20-byte IPv4 header. Its high nibble
  // counts 32-bit words, so 0x50 puts the payload 40 bytes past L3.
  const uint8_t* offsetByte = field(reinterpret_cast<const uint8_t*>(ip), 32, 1);
  if (offsetByte == nullptr)
    return nullptr;
  return at(getL3HeaderStart(), kIPv4HeaderLength + 4u * (*offsetByte >> 4));
}

size_t Packet::getTcpHdrLength(ipv4_hdr* ip) const {
  const uint8_t* offsetByte = field(reinterpret_cast<const uint8_t*>(ip), 32, 1);
  if (offsetByte == nullptr)
    return 0;
  // Counts the Ethernet, IPv4 and TCP headers: a data offset of 0x50 gives 14 + 20 + 20 = 54.
  return kEthernetHeaderLength + kIPv4HeaderLength + 4u * (*offsetByte >> 4);
}

IPacket::ethernet_hdr* Packet::getEthernetHeader() const {
  return reinterpret_cast<ethernet_hdr*>(within(getL2HeaderStart(), sizeof(ethernet_hdr)));
}

void Packet::setEthernetHeader(ethernet_hdr* hdr) { setL2HeaderStart(reinterpret_cast<uint8_t*>(hdr)); }

ipv4_hdr* Packet::getIPv4Header() const {
  return reinterpret_cast<ipv4_hdr*>(within(getL3HeaderStart(), sizeof(ipv4_hdr)));
}

void Packet::setIPv4Header(ipv4_hdr* hdr) { setL3HeaderStart(reinterpret_cast<uint8_t*>(hdr)); }

ip6_hdr* Packet::getIPv6Header() const {
  return reinterpret_cast<ip6_hdr*>(within(getL3HeaderStart(), sizeof(ip6_hdr)));
}

void Packet::setIPv6Header(ip6_hdr* hdr) { setL3HeaderStart(reinterpret_cast<uint8_t*>(hdr)); }

// The sender (or target) protocol address of an ARP packet for IPv4 over Ethernet.
uint8_t* Packet::arpAddress(bool target) const {
  const uint8_t* l2 = getL2HeaderStart();
  const uint8_t* arp = field(l2, kEthernetHeaderLength, 8);
  // Only hardware type 1, protocol IPv4 and address lengths 6 and 4 pass, so the sender address
  // lies 14 bytes and the target 24 bytes past L3.
  if (arp == nullptr || load16(arp) != 1 || load16(arp + 2) != kEtherTypeIPv4 || arp[4] != 6 || arp[5] != 4)
    return nullptr;
  const size_t hlen = arp[4];
  const size_t plen = arp[5];
  return field(getL3HeaderStart(), target ? 8 + hlen + plen + hlen : 8 + hlen, plen);
}

uint8_t* Packet::getSrcV4Addr() const {
  switch (getType()) {
  case TYPE_IPV4: return field(getL3HeaderStart(), 12, 4);
  case TYPE_ARP: return arpAddress(false);
  default: return nullptr;
  }
}

uint8_t* Packet::getDstV4Addr() const {
  switch (getType()) {
  case TYPE_IPV4: return field(getL3HeaderStart(), 16, 4);
  case TYPE_ARP: return arpAddress(true);
  default: return nullptr;
  }
}

uint8_t* Packet::getSrcV6Addr() const {
  if (getType() != TYPE_IPV6)
    TLOG(logger, LL_WARN, "Invalid IPv6 packet");
  return field(getL3HeaderStart(), 8, 16);
}

uint8_t* Packet::getDstV6Addr() const {
  if (getType() != TYPE_IPV6)
    TLOG(logger, LL_WARN, "Invalid IPv6 packet");
  return field(getL3HeaderStart(), 24, 16);
}

uint8_t Packet::getProtocol() const {
  size_t offset;
  switch (getType()) {
  case TYPE_IPV4: offset = 9; break;
  case TYPE_IPV6: offset = 6; break;
  default: return 0;
  }
  const uint8_t* p = field(getL3HeaderStart(), offset, 1);
  return p ? *p : 0;
}

uint8_t* Packet::portField(size_t offset) const {
  size_t headerLength;
  switch (getType()) {
  case TYPE_IPV4: headerLength = kIPv4HeaderLength; break;
  case TYPE_IPV6: headerLength = kIPv6HeaderLength; break;
  default: return nullptr;
  }
  const uint8_t protocol = getProtocol();
  if (protocol != kProtoTcp && protocol != kProtoUdp)
    return nullptr;
  // Ports sit a fixed 20 or 40 bytes past L3; the IPv4 header-length nibble is not read.
  return field(getL3HeaderStart(), headerLength + offset, 2);
}

uint16_t Packet::getSrcPort() const {
  const uint8_t* p = portField(0);
  return p ? load16(p) : 0;
}

uint16_t Packet::getDstPort() const {
  const uint8_t* p = portField(2);
  return p ? load16(p) : 0;
}

void Packet::setSrcPort(uint16_t port) {
  if (uint8_t* p = portField(0))
    store16(p, port);
}

void Packet::setDstPort(uint16_t port) {
  if (uint8_t* p = portField(2))
    store16(p, port);
}

bool Packet::operator==(const IPacket& other) const {
  const size_t size = getSize();
  if (size != other.getSize())
    return false;
  // Only the bytes in [head, tail) count, and header pointers, context and checksum status are
  // ignored; empty packets skip memcmp.
  return size == 0 || std::memcmp(getRawPacket(), other.getRawPacket(), size) == 0;
}
