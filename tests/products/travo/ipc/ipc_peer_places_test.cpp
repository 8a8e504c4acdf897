// Places of a local server shared out by peer uid.
#include "products/travo/ipc/ipc_peer_places.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using V = PeerPlaceDecision;

// Builds n places for one uid, all with the same rank, with the third field counting up from
// `since`: held(7, 3, 1, 50) gives third fields 50, 51 and 52.
std::vector<PeerPlace> held(uid_t uid, size_t n, int rank, int64_t since = 0) {
    std::vector<PeerPlace> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({uid, rank, since + static_cast<int64_t>(i)});
    return out;
}

// One place each for n uids from 100 up.
std::vector<PeerPlace> spread(size_t n) {
    std::vector<PeerPlace> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({static_cast<uid_t>(100 + i), 1, 0});
    return out;
}

// Takes the left vector by value and appends the right one, so a case can be written as a sum.
// Victim indices count across the joined vector: in held(7, 15, 1) + held(7, 1, 0, 100), the
// rank-0 place is at index 15.
std::vector<PeerPlace> operator+(std::vector<PeerPlace> a, const std::vector<PeerPlace>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PeerPlaces, DecidesByWhatEachUidHolds) {
    // The case names read these limits as 32 places in all and at most 16 for one uid.
    const PeerPlaceLimits limits{32, 16, 1};
    struct Case {
        const char* name;
        std::vector<PeerPlace> places;
        uid_t newcomer;
        V::Verdict verdict;
        size_t victim;
    };
    const Case cases[] = {
        {"free places", held(7, 10, 1), 7, V::Admit, 0},
        {"one uid stops at half the places", held(7, 16, 1), 7, V::Refuse, 0},
        {"a uid at its share makes room from its own silent one", held(7, 15, 1) + held(7, 1, 0, 100), 7,
         V::Replace, 15},
        {"another uid gets in beside a uid at its share", held(7, 16, 1), 9, V::Admit, 0},
        {"all taken: the newcomer takes the oldest place of the biggest holder", held(7, 16, 1, 50) + held(8, 16, 1),
         9, V::Replace, 0},
        {"all taken: silent places of the biggest holder go first", held(7, 15, 1) + held(7, 1, 0, 90) + held(8, 16, 1),
         9, V::Replace, 15},
        {"all taken: busy ones of the holder give way to a uid with none", held(7, 16, 2) + held(8, 16, 2), 1000,
         V::Replace, 0},
        {"a holder of one more than the newcomer keeps its places", held(7, 2, 1) + held(8, 1, 1) + spread(29), 8,
         V::Refuse, 0},
        {"a uid holding as many as any other waits", held(7, 16, 1) + held(8, 16, 1), 8, V::Refuse, 0},
    };
    // A victim index is only checked for Replace. Any verdict other than Admit must also give a
    // reason in `why`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V d = decidePeerPlace(c.places, c.newcomer, limits);
        EXPECT_EQ(d.verdict, c.verdict) << d.why;
        if (c.verdict == V::Replace)
            EXPECT_EQ(d.victim, c.victim);
        if (c.verdict != V::Admit)
            EXPECT_FALSE(d.why.empty());
    }
}

// Every place is taken and no holder has more than the newcomer's nothing plus one, so there is
// nothing to take and uid 1000 is refused.
TEST(PeerPlaces, ThirtyTwoUidsWithOnePlaceEachKeepThem) {
    std::vector<PeerPlace> places;
    for (uid_t u = 0; u < 32; ++u)
        places.push_back({u, 1, 0});
    EXPECT_EQ(decidePeerPlace(places, 1000, {32, 16, 1}).verdict, V::Refuse);
}

} // namespace
