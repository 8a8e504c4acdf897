// Network helpers of the core library: IPv4/ICMP/UDP/TCP checksums, netmask prefixes, host-name
// resolution into address sets, hardware-address texts, TCP flag and protocol names, NAT64 prefixes.
#pragma once

#include <netinet/in.h>
#include <netinet/ip6.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>

#include "utils/ip_addr.h"
#include "utils/network_interface_info.h"
#include "utils/packet.h"

// --- Checksums -----------------------------------------------------------------------------------

// Internet checksum (RFC 1071) of length bytes at data, ready to store in memory order.
uint16_t CalcChecksum(uint16_t* data, int length);

// TCP/UDP checksum of length bytes at data with the pseudo-header of the two addresses
// (family AF_INET: 4 bytes each, AF_INET6: 16 bytes each), the protocol and the length.
uint16_t CalculateChecksumWithPseudoHeader(uint8_t protocol, uint16_t family, uint16_t length, uint16_t* source,
                                           uint16_t* destination, volatile uint16_t* data);

// Recomputes in place the IPv4 header checksum and, unless headerOnly, the ICMP, UDP or TCP checksum
// behind it. The caller guarantees a total length of at least the header length and that the
// buffer holds total-length bytes; for packets from outside use CalculateV4ChecksumChecked.
void CalculateV4Checksum(ipv4_hdr* ip, bool headerOnly);

// As CalculateV4Checksum for a packet of which only available bytes may be touched. Refuses (false,
// nothing changed) a header length under 20 bytes, a total length under the header length or beyond
// available, and a transport part too short to hold its checksum field.
bool CalculateV4ChecksumChecked(ipv4_hdr* ip, size_t available, bool headerOnly);

// Writes value into the ICMP, UDP or TCP checksum field behind the header.
void SetProtocolChecksum(ipv4_hdr* ip, uint16_t value);

// UDP checksum over the IPv6 pseudo-header, laid out in scratch (at least 53 + payloadLength bytes);
// stored in the UDP header and returned.
uint16_t ComputeUdpPseudoHeaderChecksumV6(uint8_t* scratch, ip6_hdr* ip, udp_hdr* udp, uint8_t* payload,
                                          int payloadLength);

// --- Netmasks --------------------------------------------------------------------------------------

// Leading one bits of a netmask of length bytes (0 for a null mask).
unsigned ComputePrefixFromNetMask(const uint8_t* mask, unsigned length);
unsigned ComputePrefixFromNetMask(const in_addr& mask);
// 0 for text that is not an IPv4 address.
unsigned ComputePrefixFromNetMask(std::string mask);

// --- Resolution --------------------------------------------------------------------------------------

// The name the resolver helpers ask for: host, with ".local" appended when it holds no ".".
std::string ResolverHostName(const std::string& host);
// IPv4 results as host values; true when out is not empty. Never logs.
bool DoesHostResolveV4(const std::string& host, std::set<Ipv4Addr>& out);
// IPv6 results as host values; true when the resolver gave a result list.
bool DoesHostResolveV6(const std::string& host, std::set<Ipv6Addr>& out);
bool DoesHostResolveTypeA(const char* host);
// The first of first, base, base1 .. base10 that resolves in no case form.
bool GenerateUniqueHostname(const std::string& first, const std::string& base, std::string& out);

// --- Hardware addresses and names ---------------------------------------------------------------------

// Six two-digit lower-case hexadecimal bytes joined by ":".
std::string mac_to_string(const IPacket::mac& mac);
std::string mac_to_string(const NetworkInterfaceInfo& info);
// Throws std::runtime_error "invalid mac address format <text>" and leaves out unchanged.
void string_to_mac(const std::string& text, IPacket::mac& out);
std::string expandMacAndLower(std::string& text);
// Eight groups of four lower-case hex digits; empty for text that is not an IPv6 address.
std::string expandv6AndLower(std::string& text);

std::string tcp_flag_str(int flags);
std::string common_protocol_number_to_string(uint8_t protocol);

// Copy of json with the values of the password-like keys replaced by "*obscured*".
std::string obscure_json_data(const std::string& json);

// Whether an Ethernet frame carries TCP over IPv4, IPv6 or IPv4 in IPv6.
bool inner_packet_is_tcp(const IPacket& packet);
bool inner_packet_is_tcp(const uint8_t* frame, size_t length);

// --- Private networks ----------------------------------------------------------------------------------

// Row 0, 1 or 2 of 10/8, 172.16/12, 192.168/16 containing the address, or -1.
int isRfc1918Network(const in_addr& addr);
// The network word of that row, 0xFFFFFFFF for none.
uint32_t toRfc1918NetworkPrefix(const in_addr& addr);
// The network word of a row (0 to 2), 0xFFFFFFFF otherwise.
uint32_t getRfc1918Net(int row);
bool getLocalIps(std::string address, std::list<std::string>& out,
                 std::set<std::pair<Ipv4Addr, unsigned>> hostAddresses);

// --- NAT64 ------------------------------------------------------------------------------------------------

bool CheckForNat64Dns64Env(const std::string& host, std::string& prefix);
bool ExtractNat64Prefix(const std::set<Ipv4Addr>& v4, const std::set<Ipv6Addr>& v6, std::string& prefix);
// Whether the IPv4 address is embedded (RFC 6052) in the IPv6 one; prefix receives the NAT64 prefix.
bool Ipv4EmbeddedInIpv6(const Ipv4Addr& v4, const Ipv6Addr& v6, std::string& prefix);
// The IPv4 address embedded under the prefix ("address/length"); empty for a prefix without length.
std::string Nat64Ipv6(const std::string& ipv4Text, const std::string& prefixText);

std::string GenerateFullTunnelAddress(int n);
