// The 8-byte header of an older tunnel encapsulation and the helpers that read
// it; this system only dumps such headers.
#pragma once

#include <cstddef>
#include <cstdint>

// magic: 0x4F50 (first form) or 0x4F51 (second form) read little-endian, that is
// the bytes 0x50 0x4F or 0x51 0x4F; payload length and version are big-endian.
struct __attribute__((packed)) TunnelHeader {
    uint8_t magic[2];
    uint8_t reserved[2];
    uint16_t payloadLength;
    uint16_t version;
};
static_assert(sizeof(TunnelHeader) == 8);

// The version-1 view of the same bytes.
struct __attribute__((packed)) TunnelHeader1 : TunnelHeader {};
static_assert(sizeof(TunnelHeader1) == 8);

namespace T {
namespace TunHeader {

enum EProtocolVersion : int {
    PROTOCOL_VERSION_1 = 1,
    PROTOCOL_VERSION_2 = 2,
    PROTOCOL_VERSION_3 = 3,
};

constexpr uint16_t kMagicV1 = 0x4F50;
constexpr uint16_t kMagicV2 = 0x4F51;

// The magic as a little-endian 16-bit value; 0 for a null header.
uint16_t magic(const TunnelHeader* hdr);
// True for either magic.
bool isValid(const TunnelHeader* hdr);
// 1 for the first magic, the version field for the second; throws T::Exception
// for an invalid header.
int version(const TunnelHeader* hdr);
// The payload length field; throws T::Exception for a null header or another magic.
size_t payloadLength(const TunnelHeader* hdr);
// 8 for versions 1 to 3; throws T::Exception for any other value.
size_t size(EProtocolVersion v);

} // namespace TunHeader
} // namespace T
