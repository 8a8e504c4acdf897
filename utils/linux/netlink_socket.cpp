/*
 * Wraps a libmnl NETLINK_ROUTE socket for three uses: dumping a table, sending one request and
 * waiting for its acknowledgement, and draining change notifications. Each use reads whole
 * datagrams through receiveFromKernel into a word-aligned buffer and hands them to walkMessages,
 * which filters by sequence number and reports how the reply ended. Sequence numbers come from the
 * socket's own counter through nextSeq, so open must succeed before any other call does useful
 * work. The typed dump functions run a dump through an IDumpSource, parse the recorded stream and
 * drop records of other families, while EventMonitor pairs a socket with an eventfd so that
 * another thread can end a wait.
 */
#include "utils/linux/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace Netlink {

namespace {

// Size of one receive. A datagram larger than this is reported by receiveFromKernel as EMSGSIZE
// instead of being read in part.
constexpr size_t kReceiveSize = 65536;
// Limit for each wait on a reply datagram in dump and request. It restarts for every datagram, so
// a long dump can take longer than this in total.
constexpr int kReplyTimeoutMs = 5000;
// A dump that comes back interrupted is tried at most this many times in all. After the last
// attempt, the last result is still returned as success.
constexpr int kDumpAttempts = 3;
// 1 << 20 bytes, requested as the receive buffer only for sockets that subscribe to groups.
constexpr int kEventBufferBytes = 1 << 20;

// Waits for fd to become readable. 1 ready, 0 timeout, -1 error.
int waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        // EINTR restarts poll with the full timeout, so the total wait can exceed timeoutMs when
        // signals keep arriving.
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        return rc < 0 ? -1 : rc;
    }
}

// Receives one datagram from the kernel. Datagrams from other senders are dropped (0 bytes).
ssize_t receiveFromKernel(int fd, std::vector<uint32_t>& buf, int flags) {
    for (;;) {
        sockaddr_nl from{};
        // The buffer is a vector of uint32_t, so the received messages start 4-byte aligned and
        // can be read through nlmsghdr pointers.
        iovec iov{buf.data(), buf.size() * sizeof(uint32_t)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A truncated datagram has lost the end of its messages, so it is reported as EMSGSIZE
        // rather than parsed.
        if (msg.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return -1;
        }
        // Port 0 is the kernel. A datagram from any other sender returns 0, which callers walk as
        // an empty stream before reading again.
        if (msg.msg_namelen != sizeof from || from.nl_pid != 0) {
            return 0;
        }
        return n;
    }
}

}  // namespace

const unsigned EventMonitor::kDefaultGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;

// ---- Socket ----

Socket::Socket() = default;

Socket::~Socket() {
    if (nl_ != nullptr) {
        mnl_socket_close(nl_);
    }
}

bool Socket::open(unsigned groups) {
    // A second open would otherwise replace nl_ and leak the first socket.
    if (nl_ != nullptr) {
        errno = EALREADY;
        return false;
    }
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl_ == nullptr) {
        return false;
    }
    if (groups != 0) {
        int size = kEventBufferBytes;
        // A larger queue makes overruns rarer; refusal only means the default size.
        ::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // MNL_SOCKET_AUTOPID lets the kernel choose the port id, which is read back below so dump can
    // skip messages addressed to other ports.
    if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) {
        // errno is saved because mnl_socket_close may overwrite it before the caller sees the bind
        // failure.
        int e = errno;
        mnl_socket_close(nl_);
        nl_ = nullptr;
        errno = e;
        return false;
    }
    portid_ = mnl_socket_get_portid(nl_);
    // The counter starts from the current time, and nextSeq increments it from there.
    seq_ = static_cast<uint32_t>(::time(nullptr));
    return true;
}

int Socket::fd() const { return nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1; }

uint32_t Socket::nextSeq() {
    // Zero is skipped because walkMessages treats seq 0 as accepting every sequence. For example,
    // seq_ 0xFFFFFFFF wraps to 0 and is bumped to 1.
    if (++seq_ == 0) ++seq_;
    return seq_;
}

bool Socket::sendAll(const std::vector<uint8_t>& message) {
    for (;;) {
        ssize_t n = mnl_socket_sendto(nl_, message.data(), message.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A short send means the datagram did not go out whole, which is reported as EIO.
        if (static_cast<size_t>(n) != message.size()) {
            errno = EIO;
            return false;
        }
        return true;
    }
}

bool Socket::dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) {
    if (nl_ == nullptr) {
        errno = EBADF;
        return false;
    }
    // One buffer is allocated per dump and reused across all attempts.
    std::vector<uint32_t> buf(kReceiveSize / sizeof(uint32_t));
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        // Cleared on every attempt so that a retry never mixes records from two dumps.
        replies.clear();
        const uint32_t seq = nextSeq();
        std::vector<uint8_t> req;
        appendDumpRequest(req, type, family, seq);
        if (!sendAll(req)) {
            return false;
        }
        bool interrupted = false;
        for (;;) {
            int ready = waitReadable(fd(), kReplyTimeoutMs);
            if (ready <= 0) {
                if (ready == 0) errno = ETIMEDOUT;
                return false;
            }
            ssize_t n = receiveFromKernel(fd(), buf, 0);
            // ENOBUFS means the receive queue overflowed. The current attempt ends and, when
            // attempts remain, the dump is sent again.
            if (n < 0 && errno == ENOBUFS) {
                // Messages were dropped, maybe replies of ours: read the table again.
                interrupted = true;
                break;
            }
            if (n < 0) {
                return false;
            }
            WalkStatus st = walkMessages(buf.data(), static_cast<size_t>(n), seq,
                                         [&](const nlmsghdr* nlh) {
                // Messages addressed to another port are skipped; port 0 and this socket's port
                // are kept.
                if (nlh->nlmsg_pid != 0 && nlh->nlmsg_pid != portid_) return;
                const uint8_t* p = reinterpret_cast<const uint8_t*>(nlh);
                // Copies up to the aligned length so each message in replies starts aligned. For
                // example, nlmsg_len 53 copies 56 bytes.
                replies.insert(replies.end(), p, p + NLMSG_ALIGN(nlh->nlmsg_len));
            });
            // Once set, interruption stays set for the rest of the attempt, whichever datagram
            // carried it.
            interrupted = interrupted || st.interrupted;
            if (st.result == WalkResult::Done || st.result == WalkResult::Ack) {
                break;
            }
            if (st.result == WalkResult::Error) {
                errno = st.error;
                return false;
            }
            if (st.result == WalkResult::Malformed) {
                errno = EPROTO;
                return false;
            }
        }
        if (!interrupted) {
            return true;
        }
    }
    // The table kept changing under the dump: what we have is usable but may be inconsistent.
    return true;
}

// The message is taken by value because its header is changed in place below.
int Socket::request(std::vector<uint8_t> message) {
    if (nl_ == nullptr) {
        return EBADF;
    }
    if (message.size() < sizeof(nlmsghdr)) {
        return EINVAL;
    }
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(message.data());
    const uint32_t seq = nextSeq();
    // The flags are ORed onto the caller's own, and the caller's sequence number is replaced by a
    // fresh one.
    nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq;
    if (!sendAll(message)) {
        return errno;
    }
    std::vector<uint32_t> buf(kReceiveSize / sizeof(uint32_t));
    for (;;) {
        int ready = waitReadable(fd(), kReplyTimeoutMs);
        if (ready <= 0) {
            return ready == 0 ? ETIMEDOUT : errno;
        }
        ssize_t n = receiveFromKernel(fd(), buf, 0);
        if (n < 0) {
            return errno;
        }
        // Data messages are ignored, and only the control message for this seq decides the result.
        // More or Done keeps the loop waiting until an ack, an error or the timeout.
        WalkStatus st = walkMessages(buf.data(), static_cast<size_t>(n), seq,
                                     [](const nlmsghdr*) {});
        if (st.result == WalkResult::Ack) return 0;
        if (st.result == WalkResult::Error) return st.error;
        if (st.result == WalkResult::Malformed) return EPROTO;
    }
}

int Socket::receiveEvents(std::vector<Event>& out, int timeoutMs) {
    if (nl_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Only the first datagram is waited for. The rest are read with MSG_DONTWAIT until the queue
    // is empty.
    int ready = waitReadable(fd(), timeoutMs);
    if (ready <= 0) {
        return ready;
    }
    int added = 0;
    std::vector<uint32_t> buf(kReceiveSize / sizeof(uint32_t));
    for (;;) {
        ssize_t n = receiveFromKernel(fd(), buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return added;
            }
            // An overflow adds one Overrun event and reading continues, so whatever is still
            // queued is delivered after it.
            if (errno == ENOBUFS) {
                Event overrun;
                overrun.type = EventType::Overrun;
                out.push_back(std::move(overrun));
                ++added;
                continue;
            }
            // Events already added are returned rather than lost; -1 only when nothing was added.
            return added > 0 ? added : -1;
        }
        // Seq 0 accepts every notification. Messages that parseEvent rejects are dropped without
        // an event.
        walkMessages(buf.data(), static_cast<size_t>(n), 0, [&](const nlmsghdr* nlh) {
            Event ev;
            if (parseEvent(nlh, ev)) {
                out.push_back(std::move(ev));
                ++added;
            }
        });
    }
}

// ---- dumps ----

bool DefaultDumpSource::dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) {
    // A fresh socket serves each dump and is closed by its destructor on return.
    Socket s;
    return s.open() && s.dump(type, family, replies);
}

namespace {

template <class Record>
bool dumpAs(IDumpSource& src, uint16_t type, uint8_t family, std::vector<Record>& out,
            bool (*parser)(const nlmsghdr*, Record&)) {
    // Cleared first, so out is empty when the dump fails.
    out.clear();
    std::vector<uint8_t> replies;
    if (!src.dump(type, family, replies)) {
        return false;
    }
    out = parseAll(replies, parser);
    return true;
}

}  // namespace

bool dumpRoutes(IDumpSource& src, uint8_t family, std::vector<Route>& out) {
    if (!dumpAs(src, RTM_GETROUTE, family, out, parseRoute)) return false;
    // Records of any other family are removed, so the result holds only the requested family even
    // if the reply contained others.
    if (family != AF_UNSPEC) {
        std::erase_if(out, [family](const Route& r) { return r.family != family; });
    }
    return true;
}

bool dumpNeighbours(IDumpSource& src, uint8_t family, std::vector<Neighbour>& out) {
    if (!dumpAs(src, RTM_GETNEIGH, family, out, parseNeighbour)) return false;
    if (family != AF_UNSPEC) {
        std::erase_if(out, [family](const Neighbour& n) { return n.family != family; });
    }
    return true;
}

bool dumpLinks(IDumpSource& src, std::vector<Link>& out) {
    return dumpAs(src, RTM_GETLINK, AF_UNSPEC, out, parseLink);
}

bool dumpAddresses(IDumpSource& src, uint8_t family, std::vector<InterfaceAddress>& out) {
    if (!dumpAs(src, RTM_GETADDR, family, out, parseAddress)) return false;
    if (family != AF_UNSPEC) {
        std::erase_if(out, [family](const InterfaceAddress& a) { return a.family != family; });
    }
    return true;
}

bool findDefaultRoute(const std::vector<Route>& routes, uint8_t family, Route& out) {
    const Route* best = nullptr;
    for (const Route& r : routes) {
        // Only destination length 0, the main table, unicast type and the requested family
        // qualify.
        if (r.family != family || !r.isDefault() || r.table != RT_TABLE_MAIN ||
            r.type != RTN_UNICAST) {
            continue;
        }
        // The strict comparison keeps the earlier route on a tie. For example, metrics 100, 50, 50
        // select the first 50.
        if (best == nullptr || r.priority < best->priority) {
            best = &r;
        }
    }
    if (best == nullptr) {
        return false;
    }
    out = *best;
    return true;
}

// ---- EventMonitor ----

EventMonitor::EventMonitor() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventMonitor::~EventMonitor() {
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

bool EventMonitor::open(unsigned groups) {
    // A failed eventfd in the constructor leaves -1, and open then refuses.
    if (wakeFd_ < 0) {
        return false;
    }
    return socket_.open(groups);
}

int EventMonitor::wait(std::vector<Event>& out, int timeoutMs) {
    if (!socket_.isOpen() || wakeFd_ < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
    for (;;) {
        int rc = ::poll(p, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // The wake fd is checked first and its counter is never read here, so after interrupt()
        // every later wait() returns 0 at once, even with events queued.
        if (rc == 0 || (p[0].revents & POLLIN)) return 0;
        // Timeout 0, because poll has already reported the socket readable.
        return socket_.receiveEvents(out, 0);
    }
}

void EventMonitor::interrupt() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable for both wait and interrupted.
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

// A zero-timeout poll tells whether interrupt() has been called, without consuming the counter.
bool EventMonitor::interrupted() const {
    if (wakeFd_ < 0) return false;
    pollfd p{wakeFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace Netlink
