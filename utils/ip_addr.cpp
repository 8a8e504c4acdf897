/*
 * Parses, stores, compares and adds IPv4 and IPv6 addresses that carry a network prefix. Text, raw
 * bytes and system structures all go through set() or parse(). These check the prefix and then
 * clear every bit behind it with maskBytes. A host name resolves through getaddrinfo to its first
 * address of the family, with a full prefix. Bytes are kept in network order, and arithmetic
 * converts to host order and back.
 */
#include "utils/ip_addr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <bit>
#include <cstring>

#include "utils/string_converter.h"

namespace {

// Clears every bit behind the first n bits of the len bytes at p.
void maskBytes(uint8_t* p, size_t len, unsigned n) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned start = static_cast<unsigned>(i) * 8;
    if (n >= start + 8)
      continue;
    if (n <= start)
      p[i] = 0;
    else
      p[i] &= static_cast<uint8_t>(0xFF << (8 - (n - start)));
  }
}

// Splits "address/prefix"; hasSlash tells whether a "/" was there.
void splitPrefix(const std::string& text, std::string& addr, std::string& prefix, bool& hasSlash) {
  const size_t slash = text.find('/');
  hasSlash = slash != std::string::npos;
  addr = text.substr(0, slash);
  prefix = hasSlash ? text.substr(slash + 1) : std::string();
}

// Converts a prefix text; a missing or too long prefix is refused.
unsigned parsePrefix(const std::string& prefixText, unsigned maxPrefix) {
  if (prefixText.empty())
    T_THROW(ISocket::Exception, std::string("Invalid network prefix: "));
  // stoi reads leading digits and ignores the rest, so "24x" gives 24. Text that does not start
  // with a number makes stoi throw. A negative value wraps to a large unsigned and fails the test
  // below.
  const int value = std::stoi(prefixText);
  if (static_cast<unsigned>(value) > maxPrefix)
    T_THROW(ISocket::Exception, std::string("Invalid network prefix: ") + prefixText);
  return static_cast<unsigned>(value);
}

// Resolves text into the first address of the family; returns the resolver's status.
int resolveFirst(const std::string& text, int family, void* out, size_t outLen) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(text.c_str(), nullptr, &hints, &result);
  if (rc != 0)
    return rc;
  // Stays EAI_NONAME unless an entry of the wanted family with a full-size address turns up.
  rc = EAI_NONAME;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != family || ai->ai_addr == nullptr)
      continue;
    if (family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, outLen);
      rc = 0;
      break;
    }
    if (family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, outLen);
      rc = 0;
      break;
    }
  }
  freeaddrinfo(result);
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Ipv4Addr

Ipv4Addr::Ipv4Addr() = default;

Ipv4Addr::Ipv4Addr(const std::string& text) { parse(text); }

Ipv4Addr::Ipv4Addr(const std::wstring& text) {
  std::string utf8;
  if (!StringConverter().wide_to_utf8_multibyte(text, utf8))
    T_THROW(ISocket::Exception, std::string("Invalid IPv4 address: "));
  parse(utf8);
}

Ipv4Addr::Ipv4Addr(const Ipv4Addr& other) = default;

Ipv4Addr::Ipv4Addr(const in_addr& addr, unsigned prefix) {
  set(reinterpret_cast<const uint8_t*>(&addr), prefix);
}

Ipv4Addr::Ipv4Addr(const in_addr* addr, unsigned prefix) {
  if (addr == nullptr)
    T_THROW(T::Exception, std::string("invalid buffer size"));
  set(reinterpret_cast<const uint8_t*>(addr), prefix);
}

// The bytes of value are copied in memory order, so value is read as an s_addr in network byte
// order: htonl(0x0A000001) gives 10.0.0.1.
Ipv4Addr::Ipv4Addr(unsigned value, unsigned prefix) {
  const uint32_t word = value;
  set(reinterpret_cast<const uint8_t*>(&word), prefix);
}

Ipv4Addr::Ipv4Addr(const uint8_t* bytes, size_t len, unsigned prefix) {
  if (bytes == nullptr || len < sizeof(in_addr))
    T_THROW(T::Exception, std::string("invalid buffer size"));
  set(bytes, prefix);
}

Ipv4Addr& Ipv4Addr::operator=(const Ipv4Addr& other) {
  if (this != &other) {
    addr_ = other.addr_;
    prefix_ = other.prefix_;
  }
  return *this;
}

void Ipv4Addr::set(const uint8_t* bytes, unsigned prefix) {
  // Checked before the copy, so a refused prefix throws before addr_ changes.
  if (prefix > 32)
    T_THROW(ISocket::Exception, "Invalid network prefix: %u", prefix);
  std::memcpy(&addr_, bytes, sizeof(addr_));
  prefix_ = prefix;
  maskBytes(reinterpret_cast<uint8_t*>(&addr_), sizeof(addr_), prefix_);
}

void Ipv4Addr::parse(const std::string& text) {
  // Text with a "/" is an address with a prefix, never a host name.
  if (!text.empty() && text.find_first_not_of("0123456789./") != std::string::npos &&
      text.find('/') == std::string::npos) {
    in_addr resolved{};
    const int rc = resolveFirst(text, AF_INET, &resolved, sizeof(resolved));
    if (rc != 0)
      T_THROW(ISocket::Exception, "IPv4 address or host name cannot be resolved (\"" + text +
                                      "\"), retval = " + gai_strerror(rc));
    addr_ = resolved;
    prefix_ = 32;
    return;
  }
  std::string addrText, prefixText;
  bool hasSlash = false;
  splitPrefix(text, addrText, prefixText, hasSlash);
  in_addr parsed{};
  if (inet_pton(AF_INET, addrText.c_str(), &parsed) != 1)
    T_THROW(ISocket::Exception, "Invalid IPv4 address: " + addrText);
  const unsigned prefix = hasSlash ? parsePrefix(prefixText, 32) : 32;
  addr_ = parsed;
  prefix_ = prefix;
  maskBytes(reinterpret_cast<uint8_t*>(&addr_), sizeof(addr_), prefix_);
}

bool Ipv4Addr::mask(int n) {
  // A negative n wraps and is refused like 33. Bits cleared by a narrower mask are gone for good,
  // so a wider mask later cannot restore them.
  if (static_cast<unsigned>(n) > 32)
    return false;
  prefix_ = static_cast<unsigned>(n);
  maskBytes(reinterpret_cast<uint8_t*>(&addr_), sizeof(addr_), prefix_);
  return true;
}

void Ipv4Addr::clear() {
  addr_.s_addr = 0;
  prefix_ = 0;
}

bool Ipv4Addr::empty() const { return addr_.s_addr == 0; }

std::string Ipv4Addr::to_string(bool withPrefix) const {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr_, buf, sizeof(buf));
  std::string text(buf);
  if (withPrefix && prefix_ != 32)
    text += "/" + std::to_string(prefix_);
  return text;
}

bool Ipv4Addr::operator==(const Ipv4Addr& other) const {
  return prefix_ == other.prefix_ && addr_.s_addr == other.addr_.s_addr;
}

bool Ipv4Addr::operator==(const in_addr* other) const {
  // Compares addresses only, ignoring the prefix. A pointer to this object's own addr_ is equal
  // without being read.
  return other == &addr_ || (other != nullptr && other->s_addr == addr_.s_addr);
}

// The raw s_addr is compared, so value must be in network byte order; the prefix is ignored.
bool Ipv4Addr::operator==(unsigned value) const { return addr_.s_addr == value; }

bool Ipv4Addr::operator<(const Ipv4Addr& other) const {
  // The fourth octet is the most significant, whatever the host's byte order.
  auto key = [](const in_addr& a) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    return static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[1]) << 8 | b[0];
  };
  return key(addr_) < key(other.addr_);
}

Ipv4Addr Ipv4Addr::operator+(const Ipv4Addr& other) const {
  const uint32_t sum = ntohl(addr_.s_addr) + ntohl(other.addr_.s_addr);
  return Ipv4Addr(static_cast<unsigned>(htonl(sum)), 32);
}

uint32_t Ipv4Addr::operator-(const Ipv4Addr& other) const {
  return ntohl(addr_.s_addr) - ntohl(other.addr_.s_addr);
}

unsigned Ipv4Addr::mask_to_prefix(const Ipv4Addr& mask) {
  return static_cast<unsigned>(std::popcount(static_cast<uint32_t>(mask.addr_.s_addr)));
}

unsigned Ipv4Addr::mask_to_prefix(const std::string& text) { return mask_to_prefix(Ipv4Addr(text)); }

Ipv4Addr Ipv4Addr::prefix_to_mask(unsigned n) {
  if (n == 0)
    return Ipv4Addr(0u, 32);
  if (n > 32)
    n = 32;
  return Ipv4Addr(static_cast<unsigned>(htonl(0xFFFFFFFFu << (32 - n))), 32);
}

std::ostream& operator<<(std::ostream& os, const Ipv4Addr& addr) { return os << addr.to_string(true); }

// ---------------------------------------------------------------------------------------------------------------
// Ipv6Addr

Ipv6Addr::Ipv6Addr() = default;

Ipv6Addr::Ipv6Addr(const std::string& text) { parse(text); }

Ipv6Addr::Ipv6Addr(const Ipv6Addr& other) = default;

Ipv6Addr::Ipv6Addr(const in6_addr& addr, unsigned prefix) { set(addr.s6_addr, prefix); }

Ipv6Addr::Ipv6Addr(const in6_addr* addr, unsigned prefix) {
  if (addr == nullptr)
    T_THROW(T::Exception, std::string("invalid buffer size"));
  set(addr->s6_addr, prefix);
}

Ipv6Addr::Ipv6Addr(const uint8_t* bytes, size_t len, unsigned prefix) {
  if (bytes == nullptr || len < sizeof(in6_addr))
    T_THROW(T::Exception, std::string("invalid buffer size"));
  set(bytes, prefix);
}

Ipv6Addr& Ipv6Addr::operator=(const Ipv6Addr& other) {
  if (this != &other) {
    addr_ = other.addr_;
    prefix_ = other.prefix_;
  }
  return *this;
}

void Ipv6Addr::set(const uint8_t* bytes, unsigned prefix) {
  if (prefix > 128)
    T_THROW(ISocket::Exception, "Invalid network prefix: %u", prefix);
  std::memcpy(addr_.s6_addr, bytes, sizeof(addr_.s6_addr));
  prefix_ = prefix;
  maskBytes(addr_.s6_addr, sizeof(addr_.s6_addr), prefix_);
}

void Ipv6Addr::parse(const std::string& text) {
  std::string addrText, prefixText;
  bool hasSlash = false;
  splitPrefix(text, addrText, prefixText, hasSlash);
  // Only text with a slash is read as a literal here. Everything else, including "::1", goes to
  // getaddrinfo, which accepts numeric forms as well as names.
  if (hasSlash) {
    in6_addr parsed{};
    if (inet_pton(AF_INET6, addrText.c_str(), &parsed) != 1)
      T_THROW(ISocket::Exception, "Invalid IPv6 address: " + addrText);
    const unsigned prefix = parsePrefix(prefixText, 128);
    addr_ = parsed;
    prefix_ = prefix;
    maskBytes(addr_.s6_addr, sizeof(addr_.s6_addr), prefix_);
    return;
  }
  in6_addr resolved{};
  if (resolveFirst(text, AF_INET6, &resolved, sizeof(resolved)) != 0)
    T_THROW(ISocket::Exception, "IPv6 address or host name cannot be resolved (\"" + text + "\")");
  addr_ = resolved;
  // Text without a slash always gets the full 128-bit prefix.
  prefix_ = 128;
}

bool Ipv6Addr::mask(int n) {
  if (static_cast<unsigned>(n) > 128)
    return false;
  prefix_ = static_cast<unsigned>(n);
  maskBytes(addr_.s6_addr, sizeof(addr_.s6_addr), prefix_);
  return true;
}

void Ipv6Addr::clear() {
  std::memset(&addr_, 0, sizeof(addr_));
  prefix_ = 0;
}

bool Ipv6Addr::empty() const {
  for (size_t i = 0; i < significantBytes(); ++i)
    if (addr_.s6_addr[i] != 0)
      return false;
  return true;
}

std::string Ipv6Addr::to_string(bool withPrefix) const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &addr_, buf, sizeof(buf));
  std::string text(buf);
  if (withPrefix && prefix_ != 128)
    text += "/" + std::to_string(prefix_);
  return text;
}

bool Ipv6Addr::operator==(const Ipv6Addr& other) const {
  // Prefixes must match, and only the first significantBytes() bytes are compared.
  return prefix_ == other.prefix_ && std::memcmp(addr_.s6_addr, other.addr_.s6_addr, significantBytes()) == 0;
}

bool Ipv6Addr::operator==(const in6_addr* other) const {
  // Ignores the prefix, unlike the overload that takes a reference.
  return other == &addr_ || (other != nullptr && std::memcmp(addr_.s6_addr, other->s6_addr, significantBytes()) == 0);
}

bool Ipv6Addr::operator==(const in6_addr& other) const {
  // Equal only when this address has prefix 128 and all 16 bytes match.
  return prefix_ == 128 && std::memcmp(addr_.s6_addr, other.s6_addr, sizeof(addr_.s6_addr)) == 0;
}

bool Ipv6Addr::operator<(const Ipv6Addr& other) const {
  // Network-order bytes compare in numeric order; the prefix is ignored.
  return std::memcmp(addr_.s6_addr, other.addr_.s6_addr, sizeof(addr_.s6_addr)) < 0;
}

Ipv6Addr Ipv6Addr::operator+(const Ipv6Addr& other) const {
  in6_addr sum{};
  unsigned carry = 0;
  // Adds from the last byte up, carrying into the next. A carry out of byte 0 is dropped, so the
  // sum wraps modulo 2^128 and gets prefix 128.
  for (int i = 15; i >= 0; --i) {
    const unsigned s = addr_.s6_addr[i] + other.addr_.s6_addr[i] + carry;
    sum.s6_addr[i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  return Ipv6Addr(sum, 128);
}

unsigned Ipv6Addr::mask_to_prefix(const Ipv6Addr& mask) { return mask_to_prefix(mask.addr_); }

unsigned Ipv6Addr::mask_to_prefix(const in6_addr& mask) {
  unsigned total = 0;
  for (uint8_t b : mask.s6_addr) {
    // Each byte shaped like a mask byte adds its count of leading ones, and any other byte adds 0.
    // For example, ffff:ff00:: gives 24, and a byte 0x0F adds nothing.
    switch (b) {
    case 0x80: total += 1; break;
    case 0xC0: total += 2; break;
    case 0xE0: total += 3; break;
    case 0xF0: total += 4; break;
    case 0xF8: total += 5; break;
    case 0xFC: total += 6; break;
    case 0xFE: total += 7; break;
    case 0xFF: total += 8; break;
    default: break;
    }
  }
  return total;
}

Ipv6Addr Ipv6Addr::prefix_to_mask(unsigned n) {
  in6_addr m{};
  std::memset(m.s6_addr, 0xFF, sizeof(m.s6_addr));
  // All bits are set, then those behind n are cleared; n above 128 gives all ones.
  maskBytes(m.s6_addr, sizeof(m.s6_addr), n > 128 ? 128 : n);
  return Ipv6Addr(m, 128);
}

std::ostream& operator<<(std::ostream& os, const Ipv6Addr& addr) { return os << addr.to_string(true); }
