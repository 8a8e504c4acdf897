// Hashing and equality of raw IPv4/IPv6 addresses, so that they can key unordered sets.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace std {

// Hashes the 32-bit s_addr exactly as stored, so two equal addresses always hash equal and can
// share a bucket.
template <>
struct hash<in_addr> {
    size_t operator()(const in_addr& a) const noexcept { return std::hash<uint32_t>()(a.s_addr); }
};

template <>
struct equal_to<in_addr> {
    bool operator()(const in_addr& a, const in_addr& b) const noexcept { return a.s_addr == b.s_addr; }
};

template <>
struct hash<in6_addr> {
    // Hashes all 16 bytes through a fixed-length string_view, so zero bytes inside the address
    // still count toward the hash.
    size_t operator()(const in6_addr& a) const noexcept {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(a.s6_addr), sizeof(a.s6_addr)));
    }
};

template <>
struct equal_to<in6_addr> {
    // Compares the same 16 bytes the hash reads, which keeps equality consistent with hashing for
    // unordered_set lookups.
    bool operator()(const in6_addr& a, const in6_addr& b) const noexcept {
        return std::memcmp(a.s6_addr, b.s6_addr, sizeof(a.s6_addr)) == 0;
    }
};

}  // namespace std
