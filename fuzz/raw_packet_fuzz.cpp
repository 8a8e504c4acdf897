// The raw-side handler over arbitrary datagrams "from the gateway", with a TCP, a UDP and an ICMP
// flow open on the three NAT ports 50000 to 50002.
#include <cstddef>
#include <cstdint>

#include "fuzz/travo_fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcore::Core& c = fuzzcore::instance();
    c.ensureFlows();
    tTravo::rawPacketHandler(fuzzcore::frameOf(data, size), c.core.get());
    return 0;
}
