/*
 * decidePeerPlace decides whether a newcomer of a uid is admitted, replaces an existing place, or
 * is refused, from per-uid counts of the places held. pickVictim chooses among the eligible places
 * the one with the lowest rank, the oldest first.
 */
#include "products/travo/ipc/ipc_peer_places.h"

#include <map>

namespace {

// The best place to free among those `eligible` accepts; false when none.
template <class Eligible>
bool pickVictim(const std::vector<PeerPlace>& places, Eligible eligible, size_t& victim) {
    bool found = false;
    for (size_t i = 0; i < places.size(); ++i) {
        const PeerPlace& p = places[i];
        if (!eligible(p))
            continue;
        const PeerPlace* best = found ? &places[victim] : nullptr;
        // With equal rank and since, the earlier index stays chosen.
        if (!best || p.rank < best->rank || (p.rank == best->rank && p.since < best->since)) {
            victim = i;
            found = true;
        }
    }
    return found;
}

} // namespace

PeerPlaceDecision decidePeerPlace(const std::vector<PeerPlace>& places, uid_t uid, const PeerPlaceLimits& limits) {
    std::map<uid_t, size_t> held;
    for (const PeerPlace& p : places)
        ++held[p.uid];
    const size_t own = held[uid];
    PeerPlaceDecision d;
    // Under both limits: admitted with no victim and no reason.
    if (own < limits.perUid && places.size() < limits.total)
        return d;

    auto ownIdle = [&](const PeerPlace& p) { return p.uid == uid && p.rank < limits.ownRankLimit; };
    bool found;
    // At its own limit a uid can only give up one of its places ranked below ownRankLimit;
    // otherwise it is refused.
    if (own >= limits.perUid) {
        d.why = "uid " + std::to_string(uid) + " holds " + std::to_string(own) + " of " +
                std::to_string(limits.total) + " places";
        found = pickVictim(places, ownIdle, d.victim);
    } else {
        d.why = std::to_string(places.size()) + " clients connected";
        uid_t most = uid;
        size_t mostHeld = own;
        for (const auto& [u, n] : held)
            if (n > mostHeld) {
                most = u;
                mostHeld = n;
            }
        // Taken only while the holder keeps at least as many as the newcomer then has: two
        // uids never take places back and forth.
        if (mostHeld > own + 1)
            found = pickVictim(places, [&](const PeerPlace& p) { return p.uid == most; }, d.victim);
        else
            found = pickVictim(places, ownIdle, d.victim);
    }
    d.verdict = found ? PeerPlaceDecision::Replace : PeerPlaceDecision::Refuse;
    return d;
}
