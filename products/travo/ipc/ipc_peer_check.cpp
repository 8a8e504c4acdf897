/*
 * Finds the uid owning TCP sockets through the kernel's NETLINK_SOCK_DIAG interface. sockDiagQuery
 * sends one inet_diag request on a netlink socket and feeds each socket record of the reply to a
 * callback. lookupIpcPeerUid asks for the exact socket at the other end of an accepted IPv4
 * connection. lookupIpcListenerUids dumps the IPv4 and IPv6 listeners on a port and collects the
 * owners of those that take loopback connections. isIpcUidAllowed checks root or group membership
 * with reentrant passwd and group lookups, and defaultIpcPeerPolicy chains the peer lookup with
 * that check.
 */
#include "products/travo/ipc/ipc_peer_check.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Closes on scope exit, so each early return of sockDiagQuery releases the netlink socket.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Sends one sock_diag request and hands each socket record of the answer to `take` until it
// returns true or the answer ends. With `dump` the answer may span several reads.
bool sockDiagQuery(const inet_diag_req_v2& req, bool dump,
                   const std::function<bool(const inet_diag_msg&)>& take, std::string& why) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd < 0) {
        why = std::string("sock_diag socket: ") + strerror(errno);
        return false;
    }
    // A 2-second receive timeout makes recv fail with an error instead of waiting indefinitely for
    // the kernel.
    timeval tv{2, 0};
    setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof(request);
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    request.nlh.nlmsg_seq = 1;
    request.req = req;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        why = std::string("sock_diag request: ") + strerror(errno);
        return false;
    }

    // One 32 KiB read at a time; a dump may take several reads.
    std::vector<uint8_t> buf(32768);
    for (;;) {
        ssize_t n = recv(nl.fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            why = std::string("sock_diag reply: ") + strerror(errno);
            return false;
        }
        // NLMSG_NEXT also reduces n, so the walk stays within the bytes this read returned.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            // The text begins with "socket not found", which lookupIpcPeerUid tests for; the errno
            // text is added only when the error record is complete and nonzero.
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                why = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error != 0
                          ? std::string("socket not found: ") + strerror(-err->error)
                          : "socket not found";
                return false;
            }
            // Other message types and records too short to hold an inet_diag_msg are skipped.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            if (take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))))
                return true;
        }
        // An exact query answers in one read, so the query ends here even if take accepted
        // nothing; the caller then still sees its initial result.
        if (!dump)
            return true;
    }
}

} // namespace

bool lookupIpcPeerUid(int fd, uid_t& uid, std::string& why) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof(local);
    // Only IPv4 connections can be looked up: the request below fills only the first address word.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
        why = "not an IPv4 socket";
        return false;
    }
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
        why = "no peer address";
        return false;
    }

    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are asked for; the callback then sorts out closed sockets.
    req.idiag_states = ~0u;
    // The peer's socket: its source is our peer address, its destination our local address.
    req.id.idiag_sport = peer.sin_port;
    req.id.idiag_dport = local.sin_port;
    req.id.idiag_src[0] = peer.sin_addr.s_addr;
    req.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie, so the kernel matches on addresses and ports alone.
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    enum { Missing, Closed, Found } result = Missing;
    std::string queryWhy;
    bool asked = sockDiagQuery(
        req, false,
        [&](const inet_diag_msg& msg) {
            // The returned record is checked against the same four values before it is trusted.
            if (msg.id.idiag_sport != peer.sin_port || msg.id.idiag_dport != local.sin_port ||
                msg.id.idiag_src[0] != peer.sin_addr.s_addr || msg.id.idiag_dst[0] != local.sin_addr.s_addr)
                return false;
            // A socket without a file (closed, time-wait) reports uid 0: its owner cannot be told.
            if (msg.idiag_inode == 0 || msg.idiag_state == TCP_TIME_WAIT) {
                result = Closed;
                return true;
            }
            uid = msg.idiag_uid;
            result = Found;
            return true;
        },
        queryWhy);
    if (!asked) {
        // rfind at position 0 is a prefix test; it turns "socket not found..." into "peer socket
        // not found...".
        why = queryWhy.rfind("socket not found", 0) == 0 ? "peer " + queryWhy : queryWhy;
        return false;
    }
    if (result == Closed)
        why = "peer socket already closed";
    else if (result == Missing)
        why = "no answer for the peer socket";
    return result == Found;
}

bool lookupIpcListenerUids(uint16_t port, std::vector<uid_t>& uids, std::string& why) {
    uids.clear();
    // Ports and addresses are compared in network byte order, as the kernel reports them.
    const uint16_t wanted = htons(port);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        inet_diag_req_v2 req{};
        req.sdiag_family = family;
        req.sdiag_protocol = IPPROTO_TCP;
        // Only sockets in the listen state are dumped.
        req.idiag_states = 1u << TCP_LISTEN;
        bool asked = sockDiagQuery(
            req, true,
            [&](const inet_diag_msg& msg) {
                if (msg.id.idiag_sport != wanted)
                    return false;
                const uint32_t* a = msg.id.idiag_src;
                bool takesLoopback;
                if (family == AF_INET) {
                    takesLoopback = a[0] == loopback || a[0] == 0;
                } else {
                    // "::" (dual stack) or an IPv4-mapped 127.0.0.1 / 0.0.0.0.
                    bool mapped = a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff);
                    takesLoopback = (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
                                    (mapped && (a[3] == loopback || a[3] == 0));
                }
                if (takesLoopback)
                    uids.push_back(msg.idiag_uid);
                // Always false, so the dump goes on over every listener.
                return false;
            },
            why);
        // A kernel without IPv6 has nothing to say about it.
        if (!asked && family == AF_INET)
            return false;
    }
    return true;
}

// Example: listeners on port 4000 owned by uids {1000, 1000} with owner 1000 give true; {1000, 0}
// gives false with "the listener on port 4000 belongs to uid 0, not 1000".
bool isIpcListenerOwnedBy(uint16_t port, uid_t owner, std::string& why) {
    std::vector<uid_t> uids;
    if (!lookupIpcListenerUids(port, uids, why))
        return false;
    if (uids.empty()) {
        why = "nothing listens on port " + std::to_string(port);
        return false;
    }
    for (uid_t uid : uids) {
        if (uid != owner) {
            why = "the listener on port " + std::to_string(port) + " belongs to uid " + std::to_string(uid) +
                  ", not " + std::to_string(owner);
            return false;
        }
    }
    return true;
}

bool isIpcUidAllowed(uid_t uid, const char* groupName) {
    // Root is accepted without any lookup; a null group name refuses every other uid.
    if (uid == 0)
        return true;
    if (groupName == nullptr)
        return false;

    // sysconf may return -1, so 16384 bytes is the fallback; ERANGE doubles the buffer and
    // retries.
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gbuf(size > 0 ? static_cast<size_t>(size) : 16384);
    group gr{};
    group* grp = nullptr;
    while (getgrnam_r(groupName, &gr, gbuf.data(), gbuf.size(), &grp) == ERANGE)
        gbuf.resize(gbuf.size() * 2);
    // Unknown group or a failed lookup refuses.
    if (grp == nullptr)
        return false;
    gid_t wanted = grp->gr_gid;

    size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pbuf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* pwp = nullptr;
    while (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) == ERANGE)
        pbuf.resize(pbuf.size() * 2);
    if (pwp == nullptr)
        return false;
    // A match on the primary group skips the supplementary list.
    if (pwp->pw_gid == wanted)
        return true;

    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // A negative return means the array was too small; count then usually holds the size needed,
    // and when it does not grow past the array, the array is doubled instead.
    while (getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()))
            count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == wanted)
            return true;
    return false;
}

IpcPeerPolicy defaultIpcPeerPolicy() {
    // A failed uid lookup keeps the lookup's reason in `why`.
    return [](int fd, std::string& why) {
        uid_t uid = 0;
        if (!lookupIpcPeerUid(fd, uid, why))
            return false;
        if (!isIpcUidAllowed(uid)) {
            why = "uid " + std::to_string(uid) + " is neither root nor in the group velmora";
            return false;
        }
        return true;
    };
}
