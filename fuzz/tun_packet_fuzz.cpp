// The tunnel-side handler over arbitrary IPv4 packets from local programs.
#include <cstddef>
#include <cstdint>

#include "fuzz/travo_fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcore::Core& c = fuzzcore::instance();
    tTravo::tunPacketHandler(fuzzcore::frameOf(data, size), c.core.get());
    return 0;
}
