// IPv4 and IPv6 address values with a network prefix length, and the well-known address constants.
// A value with prefix n never carries address bits beyond the first n (the network form).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "utils/isocket.h"

class IpAddr {
public:
  virtual ~IpAddr() = default;
  virtual bool mask(int n) = 0;
  virtual void clear() = 0;
  virtual bool empty() const = 0;
  virtual std::string to_string(bool withPrefix) const = 0;
  virtual unsigned getPrefix() const = 0;
  virtual int getFamily() const = 0;
};

template <typename Addr, int Family>
class IpAddrTmpl : public IpAddr {
public:
  using address_type = Addr;
  static constexpr int family = Family;
  int getFamily() const override { return Family; }
};

class Ipv4Addr : public IpAddrTmpl<in_addr, AF_INET> {
public:
  Ipv4Addr();
  Ipv4Addr(const std::string& text);
  Ipv4Addr(const std::wstring& text);
  Ipv4Addr(const Ipv4Addr& other);
  Ipv4Addr(const in_addr& addr, unsigned prefix);
  Ipv4Addr(const in_addr* addr, unsigned prefix);
  // value is the word as stored in an in_addr (network byte order)
  Ipv4Addr(unsigned value, unsigned prefix);
  Ipv4Addr(const uint8_t* bytes, size_t len, unsigned prefix);

  Ipv4Addr& operator=(const Ipv4Addr& other);

  bool mask(int n) override;
  void clear() override;
  bool empty() const override;
  std::string to_string(bool withPrefix) const override;
  unsigned getPrefix() const override { return prefix_; }

  bool operator==(const Ipv4Addr& other) const;
  bool operator==(const in_addr* other) const;
  bool operator==(unsigned value) const;
  bool operator!=(const Ipv4Addr& other) const { return !(*this == other); }
  // Orders by the fourth octet first, then the third, second and first; prefix ignored.
  bool operator<(const Ipv4Addr& other) const;
  // The order of operator<, for pairs and tuples of addresses.
  std::weak_ordering operator<=>(const Ipv4Addr& other) const {
    return *this < other ? std::weak_ordering::less
                         : other < *this ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  Ipv4Addr operator+(const Ipv4Addr& other) const;
  // Difference of the addresses as host-order numbers, modulo 2^32.
  uint32_t operator-(const Ipv4Addr& other) const;

  operator unsigned() const { return addr_.s_addr; }
  operator in_addr() const { return addr_; }
  operator const in_addr*() const { return &addr_; }

  static unsigned mask_to_prefix(const Ipv4Addr& mask);
  static unsigned mask_to_prefix(const std::string& text);
  static Ipv4Addr prefix_to_mask(unsigned n);

private:
  void parse(const std::string& text);
  void set(const uint8_t* bytes, unsigned prefix);

  in_addr addr_{};
  unsigned prefix_ = 0;
};

class Ipv6Addr : public IpAddrTmpl<in6_addr, AF_INET6> {
public:
  Ipv6Addr();
  Ipv6Addr(const std::string& text);
  Ipv6Addr(const Ipv6Addr& other);
  Ipv6Addr(const in6_addr& addr, unsigned prefix);
  Ipv6Addr(const in6_addr* addr, unsigned prefix);
  Ipv6Addr(const uint8_t* bytes, size_t len, unsigned prefix);

  Ipv6Addr& operator=(const Ipv6Addr& other);

  bool mask(int n) override;
  void clear() override;
  bool empty() const override;
  std::string to_string(bool withPrefix) const override;
  unsigned getPrefix() const override { return prefix_; }

  // Equal prefixes and equal first ceil(prefix/8) bytes.
  bool operator==(const Ipv6Addr& other) const;
  // Whether other lies in this network, at byte granularity.
  bool operator==(const in6_addr* other) const;
  // This value is a host value equal to other.
  bool operator==(const in6_addr& other) const;
  bool operator!=(const Ipv6Addr& other) const { return !(*this == other); }
  bool operator<(const Ipv6Addr& other) const;
  // The order of operator<, for pairs and tuples of addresses: without it they would
  // compare the addresses of the values through the pointer conversion.
  std::weak_ordering operator<=>(const Ipv6Addr& other) const {
    return *this < other ? std::weak_ordering::less
                         : other < *this ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  Ipv6Addr operator+(const Ipv6Addr& other) const;

  operator in6_addr() const { return addr_; }
  operator const in6_addr*() const { return &addr_; }

  static unsigned mask_to_prefix(const Ipv6Addr& mask);
  static unsigned mask_to_prefix(const in6_addr& mask);
  static Ipv6Addr prefix_to_mask(unsigned n);

private:
  void parse(const std::string& text);
  void set(const uint8_t* bytes, unsigned prefix);
  size_t significantBytes() const { return (prefix_ + 7) / 8; }

  in6_addr addr_{};
  unsigned prefix_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Ipv4Addr& addr);
std::ostream& operator<<(std::ostream& os, const Ipv6Addr& addr);

// Well-known addresses; every unit that includes this header holds its own copy.
static const Ipv6Addr IPV6_ANY("::/128");
static const Ipv4Addr IPV4_ANY("0.0.0.0");
static const Ipv6Addr NAT64_PREFIX("64:ff9b::/96");
static const in6_addr NAT64_PREFIX_ADDR = {{{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
static const Ipv4Addr LOCAL_MULTICAST_NET("224.0.0.0/24");
static const Ipv4Addr LINK_LOCAL_NET("169.254.0.0/16");
static const Ipv4Addr IPV4_BROADCAST("255.255.255.255");
static const Ipv4Addr RESERVED_V4_ADDR("172.86.175.255");
static const Ipv4Addr ADMIN_SCOPED_MULTICAST_NET("239.0.0.0/8");
