// Feeds arbitrary bytes to the rtnetlink message walker and record parsers.
#include <cstddef>
#include <cstdint>

#include "utils/linux/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Netlink::walkMessages(data, size, 0, [](const nlmsghdr* nlh) {
        Netlink::Event ev;
        Netlink::parseEvent(nlh, ev);
        Netlink::Neighbour n;
        Netlink::parseNeighbour(nlh, n);
    });
    return 0;
}
