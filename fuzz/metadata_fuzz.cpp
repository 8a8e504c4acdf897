// Metadata replies past their verification: the input is the plaintext record area of a reply
// that the harness encrypts and signs with the flow's key, so the parse and the verdicts (drop,
// ICMP error, acknowledgement, both positions) see arbitrary records. The first byte picks the
// flow and the position.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/travo_fuzz_core.h"
#include "products/travo/flow_metadata.h"
#include "utils/encryption_decryption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzzcore::Core& c = fuzzcore::instance();
    c.ensureFlows();
    const uint8_t pick = data[0];
    const std::vector<uint8_t> records(data + 1, data + size);

    const uint16_t natPort = static_cast<uint16_t>(50000 + pick % 3);
    FlowInfo flow = c.core->flowThread->get(natPort);
    if (flow.isEmpty())
        return 0;

    // Magic, records encrypted under the flow key, digest of magic and plaintext records.
    std::vector<uint8_t> reply(METADATA_MAGIC, METADATA_MAGIC + 8);
    reply.insert(reply.end(), records.begin(), records.end());
    std::vector<uint8_t> digest(32);
    T::SHA256Digest(reply, digest);
    if (!records.empty())
        T::encryptCTR(reply.data() + 8, static_cast<int>(records.size()), flow.symmetricKey.data(),
                      flow.symmetricIV.data());
    reply.insert(reply.end(), digest.begin(), digest.end());

    // The datagram: at the UDP position, or behind a carried TCP header (TCP position).
    const bool tcpPosition = (pick & 0x80) != 0;
    std::vector<uint8_t> frame(42, 0);
    frame[12] = 0x08;
    if (tcpPosition) {
        frame.resize(54, 0);
        frame[46] = 0x50;
        frame[47] = 0x12;
    }
    frame.insert(frame.end(), reply.begin(), reply.end());
    if (frame.size() > 2048)
        return 0;
    uint8_t* ip = frame.data() + 14;
    ip[0] = 0x45;
    const uint16_t total = htons(static_cast<uint16_t>(frame.size() - 14));
    std::memcpy(ip + 2, &total, 2);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const uint32_t src = static_cast<unsigned>(c.core->gatewayAddress);
    const uint32_t dst = static_cast<unsigned>(c.core->physicalAddress);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    const uint16_t sport = htons(4500), dport = htons(natPort);
    std::memcpy(ip + 20, &sport, 2);
    std::memcpy(ip + 22, &dport, 2);

    auto packet = fuzzcore::frameOf(frame.data() + 14, frame.size() - 14);
    bool dropPacket = false, icmpRewritten = false;
    tTravo::validateMetadata(c.core.get(), packet, packet->getIPv4Header(), &flow, dropPacket, icmpRewritten);
    // And the whole road through the raw-side handler.
    tTravo::rawPacketHandler(fuzzcore::frameOf(frame.data() + 14, frame.size() - 14), c.core.get());
    return 0;
}
