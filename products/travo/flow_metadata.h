// Constants of the flow metadata exchanged with the secure gateway: the magic that begins every
// block and reply, the gateway's drop reasons, and the size limits of a metadata frame.
#pragma once

#include <cstddef>
#include <cstdint>

// 4A 46 66 59 6E 72 54 35: the first 8 bytes of every metadata block and reply.
constexpr uint8_t METADATA_MAGIC[8] = {0x4A, 0x46, 0x66, 0x59, 0x6E, 0x72, 0x54, 0x35};
constexpr size_t kMetadataMagicSize = sizeof(METADATA_MAGIC);
constexpr size_t kMetadataDigestSize = 32;
constexpr size_t kKeepAliveMetadataSize = 46;
// The largest frame the raw interface sends, and so the largest block a metadata datagram holds.
constexpr size_t kMaxFrameSize = 1514;
constexpr size_t kMetadataDatagramOverhead = 42;
constexpr size_t kMaxMetadataBlockSize = kMaxFrameSize - kMetadataDatagramOverhead;
// The value of an ICMP error record: the message as it is delivered to the tunnel.
constexpr size_t kIcmpErrorMessageSize = 36;

enum DropReason : uint8_t {
    DROP_POLICY_MATCH = 1,
    DROP_UNKNOWN = 2,
    DROP_MAGIC_NUMBER_MISMATCH = 3,
    DROP_INVALID_DIGEST_LENGTH = 4,
    DROP_INVALID_DIGEST = 5,
    DROP_INVALID_TOKEN_FOR_SEQUENCE_NUMBER = 6,
    DROP_INVALID_TOKEN = 7,
    DROP_INVALID_FLOW_TUPLE_LENGTH = 8,
    DROP_INVALID_SEQUENCE_NUMBER_LENGTH = 9,
    DROP_INVALID_KEEP_ALIVE_LENGTH = 10,
    DROP_INVALID_ENCRYPTION_LENGTH = 11,
    DROP_INVALID_ENCRYPTION_METHOD = 12,
    DROP_INVALID_DECRYPTED_KEY_LENGTH = 13,
    DROP_INVALID_DECRYPTED_TLV_LENGTH = 14,
    DROP_INVALID_TOTAL_TLV_LENGTH = 15,
    DROP_TLV_DECRYPTION_FAILURE = 16,
    DROP_KEEP_ALIVE_PACKET = 17,
    DROP_IP_LENGTH_INSUFFICIENT = 18,
    DROP_IP_LENGTH_MISMATCH = 19,
    DROP_VERSION_MISMATCH = 20,
    DROP_INTERNAL = 21,
};

// The text of a drop reason; "Unknown" for 0 and for codes above 21.
const char* DropReasonToString(unsigned char reason);
