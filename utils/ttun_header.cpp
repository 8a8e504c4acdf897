/*
 * Reads fields of a raw tunnel header. The magic is checked against two accepted values, and
 * version and payload length throw T::Exception when it matches neither. V1 headers always report
 * version 1; others report their network-order version field. Every known protocol version has an
 * 8-byte header.
 */
#include "utils/ttun_header.h"

#include <arpa/inet.h>

#include "utils/exception.h"

namespace T {
namespace TunHeader {

uint16_t magic(const TunnelHeader* hdr) {
    if (hdr == nullptr) {
        return 0;
    }
    // Built low byte first from the stored bytes, so the result does not depend on host byte
    // order.
    return static_cast<uint16_t>(hdr->magic[0] | (hdr->magic[1] << 8));
}

bool isValid(const TunnelHeader* hdr) {
    const uint16_t m = magic(hdr);
    return m == kMagicV1 || m == kMagicV2;
}

int version(const TunnelHeader* hdr) {
    if (!isValid(hdr)) {
        T_THROW(T::Exception, "cannot determine the version of an invalid tunnel header");
    }
    return magic(hdr) == kMagicV1 ? 1 : ntohs(hdr->version);
}

size_t payloadLength(const TunnelHeader* hdr) {
    if (!isValid(hdr)) {
        T_THROW(T::Exception, "cannot determine payload length from an invalid tunnel header");
    }
    return ntohs(hdr->payloadLength);
}

size_t size(EProtocolVersion v) {
    switch (v) {
    case PROTOCOL_VERSION_1:
    case PROTOCOL_VERSION_2:
    case PROTOCOL_VERSION_3:
        return 8;
    }
    T_THROW(T::Exception, "unknown tunnel header version %d (0x%04x)", static_cast<int>(v),
            static_cast<unsigned>(v));
}

} // namespace TunHeader
} // namespace T
