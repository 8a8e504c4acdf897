// Shares the places of a local server (IPC port, control socket) out by peer uid: one uid
// holds at most its share, and with every place taken a newcomer takes one from the uid that
// holds the most, so that no peer can keep another uid (the application's) out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PeerPlace {
    uid_t uid = 0;
    int rank = 0;      // the lower, the sooner it gives way (e.g. 0 idle, 1 idle but wanted, 2 busy)
    int64_t since = 0; // within a rank the oldest gives way first
};

struct PeerPlaceLimits {
    size_t total = 32;
    size_t perUid = 16;
    // A uid makes room from its own places only when one ranks below this.
    int ownRankLimit = 1;
};

struct PeerPlaceDecision {
    enum Verdict { Admit, Replace, Refuse } verdict = Admit;
    size_t victim = 0; // index into the places, for Replace
    std::string why;   // for Replace and Refuse
};

// Decides on a newcomer of `uid` given the places now held.
PeerPlaceDecision decidePeerPlace(const std::vector<PeerPlace>& places, uid_t uid, const PeerPlaceLimits& limits);
