// The packet buffer of the data path: bytes with head-room, a movable head and tail, link- and
// network-layer header pointers, and bounds-checked typed views of Ethernet, IPv4, IPv6, TCP and UDP.
#pragma once

#include <netinet/ip6.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The IPv4 header of RFC 791 in wire order (20 bytes without options).
struct __attribute__((packed)) ipv4_hdr {
  uint8_t ver_ihl;   // version (high nibble) and header length in 32-bit words (low nibble)
  uint8_t tos;
  uint16_t tot_len;  // network byte order
  uint16_t id;
  uint16_t frag_off;
  uint8_t ttl;
  uint8_t protocol;
  uint16_t check;
  uint32_t saddr;    // network byte order
  uint32_t daddr;

  uint8_t version() const { return ver_ihl >> 4; }
  unsigned headerLength() const { return 4u * (ver_ihl & 0x0F); }
};
static_assert(sizeof(ipv4_hdr) == 20);

// The UDP header of RFC 768 in wire order (all fields network byte order).
struct __attribute__((packed)) udp_hdr {
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t length;
  uint16_t checksum;
};
static_assert(sizeof(udp_hdr) == 8);

class IPacket {
public:
  struct __attribute__((packed)) mac {
    uint8_t addr[6];
  };
  struct __attribute__((packed)) ethernet_hdr {
    mac dst;
    mac src;
    uint16_t type; // network byte order
  };

  static constexpr size_t kEthernetHeaderLength = 14;

  enum Type : int { TYPE_OTHER = 0, TYPE_IPV4 = 1, TYPE_IPV6 = 2, TYPE_ARP = 3 };

  // What the capturing kernel knew of a received frame's transport checksum: nothing (the bytes
  // must be checked), left for a device of this host to finish (the frame crossed no wire), or
  // verified by the receiving device.
  enum class ChecksumStatus : uint8_t { Unmarked, Unfinished, Verified };

  virtual ~IPacket() = default;

  // Adjustments log a WARN line and change nothing when they would leave the buffer; they return
  // whether they were done.
  virtual bool push(size_t n) = 0;
  virtual bool pull(size_t n) = 0;
  virtual bool put(size_t n) = 0;
  virtual bool trim(size_t n) = 0;
  virtual ptrdiff_t getOffset(uint8_t* p) const = 0;
  virtual uint8_t* getRawPacket() const = 0;
  virtual size_t getSize() const = 0;
  virtual size_t getCapacity() const = 0;
  virtual int getType() const = 0;
  virtual uint8_t* getInnerHeaderStart() const = 0;
  virtual uint8_t* getL2HeaderStart() const = 0;
  virtual uint8_t* getL3HeaderStart() const = 0;
  virtual uint8_t* getUdpPayload() const = 0;
  virtual uint8_t* getTcpPayload(ipv4_hdr* ip) const = 0;
  virtual size_t getUdpHdrLength() const = 0;
  virtual size_t getTcpHdrLength(ipv4_hdr* ip) const = 0;
  virtual void setL2HeaderStart(uint8_t* p) = 0;
  virtual void setL3HeaderStart(uint8_t* p) = 0;
  virtual ethernet_hdr* getEthernetHeader() const = 0;
  virtual void setEthernetHeader(ethernet_hdr* hdr) = 0;
  virtual ipv4_hdr* getIPv4Header() const = 0;
  virtual void setIPv4Header(ipv4_hdr* hdr) = 0;
  virtual ip6_hdr* getIPv6Header() const = 0;
  virtual void setIPv6Header(ip6_hdr* hdr) = 0;
  virtual uint8_t* getSrcV4Addr() const = 0;
  virtual uint8_t* getDstV4Addr() const = 0;
  virtual uint8_t* getSrcV6Addr() const = 0;
  virtual uint8_t* getDstV6Addr() const = 0;
  virtual uint8_t getProtocol() const = 0;
  virtual uint16_t getSrcPort() const = 0;
  virtual uint16_t getDstPort() const = 0;
  virtual void setSrcPort(uint16_t port) = 0;
  virtual void setDstPort(uint16_t port) = 0;
  virtual bool operator==(const IPacket& other) const = 0;
  virtual bool operator!=(const IPacket& other) const = 0;
  virtual uint64_t getContext() const = 0;
  virtual void setContext(uint64_t context) = 0;
  virtual ChecksumStatus getChecksumStatus() const = 0;
  virtual void setChecksumStatus(ChecksumStatus status) = 0;
};

// Every read through the accessors stays inside [head, tail): a field that does not lie there
// reads as 0 or null.
class Packet : public IPacket {
public:
  explicit Packet(size_t capacity);
  Packet(size_t capacity, size_t headroom);
  explicit Packet(const std::vector<uint8_t>& bytes);
  // Borrow buf (an Ethernet frame behind headroom bytes); buf must outlive the packet.
  Packet(uint8_t* buf, size_t bufLen, size_t pktLen, size_t headroom);
  Packet(uint8_t* buf, size_t bufLen, size_t headroom);
  ~Packet() override;

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Makes head-room in an empty packet: moves head and tail by n.
  bool reserve(size_t n);

  bool push(size_t n) override;
  bool pull(size_t n) override;
  bool put(size_t n) override;
  bool trim(size_t n) override;
  ptrdiff_t getOffset(uint8_t* p) const override;
  uint8_t* getRawPacket() const override { return head_; }
  size_t getSize() const override { return static_cast<size_t>(tail_ - head_); }
  size_t getCapacity() const override { return static_cast<size_t>(end_ - begin_); }
  int getType() const override;
  uint8_t* getInnerHeaderStart() const override;
  uint8_t* getL2HeaderStart() const override { return l2_; }
  uint8_t* getL3HeaderStart() const override { return l3_; }
  uint8_t* getUdpPayload() const override;
  uint8_t* getTcpPayload(ipv4_hdr* ip) const override;
  size_t getUdpHdrLength() const override { return 42; }
  size_t getTcpHdrLength(ipv4_hdr* ip) const override;
  void setL2HeaderStart(uint8_t* p) override { l2_ = p; }
  void setL3HeaderStart(uint8_t* p) override { l3_ = p; }
  ethernet_hdr* getEthernetHeader() const override;
  void setEthernetHeader(ethernet_hdr* hdr) override;
  ipv4_hdr* getIPv4Header() const override;
  void setIPv4Header(ipv4_hdr* hdr) override;
  ip6_hdr* getIPv6Header() const override;
  void setIPv6Header(ip6_hdr* hdr) override;
  uint8_t* getSrcV4Addr() const override;
  uint8_t* getDstV4Addr() const override;
  uint8_t* getSrcV6Addr() const override;
  uint8_t* getDstV6Addr() const override;
  uint8_t getProtocol() const override;
  uint16_t getSrcPort() const override;
  uint16_t getDstPort() const override;
  void setSrcPort(uint16_t port) override;
  void setDstPort(uint16_t port) override;
  bool operator==(const IPacket& other) const override;
  bool operator!=(const IPacket& other) const override { return !(*this == other); }
  uint64_t getContext() const override { return context_; }
  void setContext(uint64_t context) override { context_ = context; }
  ChecksumStatus getChecksumStatus() const override { return checksumStatus_; }
  void setChecksumStatus(ChecksumStatus status) override { checksumStatus_ = status; }

private:
  void borrow(uint8_t* buf, size_t bufLen, size_t pktLen, size_t headroom);
  // p when the n bytes at p lie inside [head, tail), else null.
  uint8_t* within(const uint8_t* p, size_t n) const;
  // p + offset when that lies inside [head, tail], else null (a payload may be empty).
  uint8_t* at(const uint8_t* p, size_t offset) const;
  // The n bytes at p + offset when they lie inside [head, tail), else null.
  uint8_t* field(const uint8_t* p, size_t offset, size_t n) const;
  // The place of a TCP/UDP port field at offset (0 source, 2 destination), or null.
  uint8_t* portField(size_t offset) const;
  uint8_t* arpAddress(bool target) const;

  uint8_t* owned_ = nullptr;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* head_ = nullptr;
  uint8_t* tail_ = nullptr;
  uint8_t* l2_ = nullptr;
  uint8_t* l3_ = nullptr;
  uint64_t context_ = 0;
  ChecksumStatus checksumStatus_ = ChecksumStatus::Unmarked;
};
