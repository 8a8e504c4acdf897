// libFuzzer target: the DNS message parser (any local program can send what the
// data path parses), and re-encoding whatever it kept.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* msg = reinterpret_cast<const char*>(data);
    MdnsMessage message(msg, size);
    // What the data path reads.
    volatile bool standardQuery = message.isQuery() && (message.getFlags() & MdnsMessage::kOpcodeMask) == 0;
    (void)standardQuery;
    for (const auto& q : message.questions) {
        volatile size_t n = q->name.size();
        (void)n;
    }

    std::vector<char> out(size + 64);
    size_t offset = 0;
    if (message.encode(out.data(), out.size(), offset)) {
        MdnsMessage again(out.data(), offset);
        (void)again;
    }
    // Resumable form into a small buffer until everything is out.
    std::vector<char> small(128);
    for (int round = 0; round < 64; ++round) {
        size_t o = 0;
        bool truncated = false;
        if (!message.encode(small.data(), small.size(), o, truncated) || !truncated) {
            break;
        }
    }
    return 0;
}
