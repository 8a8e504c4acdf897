// labels: asan
// The per-thread flow record the packet handlers take their flow's copy into.
#include "products/travo/flow_carriage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// Key of 32 and IV of 16 bytes, all equal to fill, with natPort 1000 + fill. For example, fill 3
// gives natPort 1003.
FlowInfo keyedFlow(uint8_t fill) {
    FlowInfo f;
    f.natPort = 1000 + fill;
    f.symmetricKey.assign(32, fill);
    f.symmetricIV.assign(16, fill);
    return f;
}

bool allZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The record outlives each slot: it belongs to the thread, so reading it after the slot's scope is
// what this test checks.
TEST(PacketFlow, ReusesItsStorageAndWipesTheKeyAfterThePacket) {
    const FlowInfo a = keyedFlow(1), b = keyedFlow(2);
    const uint8_t* key = nullptr;
    const uint8_t* iv = nullptr;
    FlowInfo* record = nullptr;
    {
        // A slot on a thread with no other open slot. The second block's check shows it is handed
        // the same record again.
        FlowCarriage::PacketFlow slot;
        *slot = a;
        key = slot->symmetricKey.data();
        iv = slot->symmetricIV.data();
        record = &*slot;
    }
    // Leaving the slot's scope overwrote the key and IV bytes with zeros in the record itself.
    EXPECT_TRUE(allZero(record->symmetricKey));
    EXPECT_TRUE(allZero(record->symmetricIV));
    {
        FlowCarriage::PacketFlow slot;
        EXPECT_EQ(record, &*slot);
        *slot = b;
        // Assigning b copies into the buffers left by a rather than allocating new ones, so the
        // data pointers stay the same.
        EXPECT_EQ(key, slot->symmetricKey.data());
        EXPECT_EQ(iv, slot->symmetricIV.data());
        EXPECT_EQ(b.symmetricKey, slot->symmetricKey);
    }
}

TEST(PacketFlow, ANestedHandlerGetsItsOwnRecord) {
    FlowCarriage::PacketFlow outer;
    *outer = keyedFlow(3);
    {
        // While outer is open, a second slot on the same thread gets a distinct record, so the
        // inner handler cannot overwrite the outer's flow.
        FlowCarriage::PacketFlow inner;
        EXPECT_NE(&*outer, &*inner);
        *inner = keyedFlow(4);
    }
    // 1003 and the key of 3s show the inner slot's assignment and its wipe left the outer record
    // alone.
    EXPECT_EQ(1003, outer->natPort);
    EXPECT_EQ(std::vector<uint8_t>(32, 3), outer->symmetricKey);
    FlowInfo* otherThread = nullptr;
    // A slot on another thread gets that thread's record, never the outer's.
    std::thread([&] {
        FlowCarriage::PacketFlow slot;
        otherThread = &*slot;
    }).join();
    EXPECT_NE(&*outer, otherThread);
}

} // namespace
