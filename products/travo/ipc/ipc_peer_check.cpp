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
#include <vector>

namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool lookupIpcPeerUid(int fd, uid_t& uid, std::string& why) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
        why = "not an IPv4 socket";
        return false;
    }
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
        why = "no peer address";
        return false;
    }

    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd < 0) {
        why = std::string("sock_diag socket: ") + strerror(errno);
        return false;
    }
    timeval tv{2, 0};
    setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof(request);
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST;
    request.nlh.nlmsg_seq = 1;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    // The peer's socket: its source is our peer address, its destination our local address.
    request.req.id.idiag_sport = peer.sin_port;
    request.req.id.idiag_dport = local.sin_port;
    request.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        why = std::string("sock_diag request: ") + strerror(errno);
        return false;
    }

    std::vector<uint8_t> buf(8192);
    ssize_t n = recv(nl.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
        why = std::string("sock_diag reply: ") + strerror(errno);
        return false;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            why = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error != 0
                      ? std::string("peer socket not found: ") + strerror(-err->error)
                      : "peer socket not found";
            return false;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->id.idiag_sport != peer.sin_port || msg->id.idiag_dport != local.sin_port ||
            msg->id.idiag_src[0] != peer.sin_addr.s_addr || msg->id.idiag_dst[0] != local.sin_addr.s_addr)
            continue;
        // A socket without a file (closed, time-wait) reports uid 0: its owner cannot be told.
        if (msg->idiag_inode == 0 || msg->idiag_state == TCP_TIME_WAIT) {
            why = "peer socket already closed";
            return false;
        }
        uid = msg->idiag_uid;
        return true;
    }
    why = "no answer for the peer socket";
    return false;
}

bool isIpcUidAllowed(uid_t uid, const char* groupName) {
    if (uid == 0)
        return true;
    if (groupName == nullptr)
        return false;

    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gbuf(size > 0 ? static_cast<size_t>(size) : 16384);
    group gr{};
    group* grp = nullptr;
    while (getgrnam_r(groupName, &gr, gbuf.data(), gbuf.size(), &grp) == ERANGE)
        gbuf.resize(gbuf.size() * 2);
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
    if (pwp->pw_gid == wanted)
        return true;

    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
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
