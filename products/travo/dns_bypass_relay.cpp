/*
 * Relays DNS queries to a resolver outside the tunnel and feeds each answer back as a tunnel
 * packet. relay sends a query on a socket from the opener and records it in m_pending with a
 * five-second deadline. One thread, started by the constructor, polls the pending sockets and an
 * eventfd, reads one answer per socket, closes it and hands the rebuilt packet to the sink. m_lock
 * guards m_pending and m_stop, which callers of relay share with that thread.
 */
#include "products/travo/dns_bypass_relay.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("t_travo", nullptr);

DnsBypassRelay::DnsBypassRelay(AnswerSink sink, SocketOpener opener)
    : m_sink(std::move(sink)), m_opener(std::move(opener)) {
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The thread starts last, after m_wakeFd is set, since loop polls it from its first pass.
    m_thread = std::thread([this] { loop(); });
}

// m_stop is set under the lock and the thread woken, so it sees the flag at the top of its next
// pass. Pending sockets are closed only after the join, so the thread never polls a closed
// descriptor.
DnsBypassRelay::~DnsBypassRelay() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    wake();
    if (m_thread.joinable())
        m_thread.join();
    for (Query& q : m_pending)
        ::close(q.fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void DnsBypassRelay::wake() {
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
        (void)n;
    }
}

size_t DnsBypassRelay::pendingCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending.size();
}

bool DnsBypassRelay::relay(const uint8_t* query, size_t len, uint32_t clientAddr, uint16_t clientPort,
                           uint32_t serverAddr, uint16_t serverPort) {
    if (query == nullptr || len == 0 || !m_opener)
        return false;
    const int fd = m_opener(serverAddr, serverPort);
    if (fd < 0)
        return false;
    // The query is sent before it is recorded, so a socket that fails here is closed and never
    // reaches the thread.
    if (::send(fd, query, len, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        TLOG(logger, LL_ERROR, "DNS bypass: query not sent: " << std::strerror(errno));
        ::close(fd);
        return false;
    }
    Query q;
    q.fd = fd;
    q.clientAddr = clientAddr;
    q.clientPort = clientPort;
    q.serverAddr = serverAddr;
    q.serverPort = serverPort;
    q.deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // At the cap the front entry, the oldest since entries are appended in order, is closed
        // and dropped; the thread then finds its fd gone and skips it.
        if (m_pending.size() >= kMaxPending) {
            TLOG(logger, LL_WARN, "DNS bypass: too many queries waiting, giving up the oldest");
            ::close(m_pending.front().fd);
            m_pending.erase(m_pending.begin());
        }
        m_pending.push_back(q);
    }
    // The thread may be blocked in poll on the old set; the wake makes it rebuild the set with
    // this socket and its deadline.
    wake();
    return true;
}

void DnsBypassRelay::loop() {
    std::vector<pollfd> fds;
    std::vector<uint8_t> buf(kMaxAnswer);
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop)
                return;
            const auto now = std::chrono::steady_clock::now();
            // Queries past their time are given up.
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->deadline <= now) {
                    TLOG(logger, LL_DEBUG, "DNS bypass: no answer for port " << it->clientPort);
                    ::close(it->fd);
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
            fds.clear();
            fds.push_back({m_wakeFd, POLLIN, 0});
            for (const Query& q : m_pending) {
                fds.push_back({q.fd, POLLIN, 0});
                // Plus one because duration_cast truncates: with 4999.6 ms left it gives 4999, and
                // waking then would land just before the deadline; 5000 lands at or past it.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q.deadline - now).count() + 1;
                if (timeoutMs < 0 || left < timeoutMs)
                    timeoutMs = static_cast<int>(left);
            }
        }
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) {
            TLOG(logger, LL_ERROR, "DNS bypass: poll failed: " << std::strerror(errno));
            return;
        }
        if (n <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t r = ::read(m_wakeFd, &count, sizeof(count));
            (void)r;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Query q;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Looked up again by fd under the lock, since relay may have dropped and closed
                // the entry after the poll set was built.
                auto it = m_pending.begin();
                while (it != m_pending.end() && it->fd != fds[i].fd)
                    ++it;
                if (it == m_pending.end())
                    continue;  // given up meanwhile
                q = *it;
                m_pending.erase(it);
            }
            // One recv per query: the socket is closed right after, so only the first datagram
            // counts. POLLERR also leads here, and recv then fails.
            const ssize_t got = ::recv(q.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            ::close(q.fd);
            if (got <= 0) {
                TLOG(logger, LL_DEBUG, "DNS bypass: no answer for port " << q.clientPort);
                continue;
            }
            // The sink runs on this thread outside m_lock, so it may call relay without
            // deadlocking on it.
            if (m_sink)
                m_sink(answerPacket(buf.data(), static_cast<size_t>(got), q.serverAddr, q.serverPort, q.clientAddr,
                                    q.clientPort));
        }
    }
}

int DnsBypassRelay::openPhysicalSocket(const std::string& ifName, uint32_t localAddr, uint32_t serverAddr,
                                       uint16_t serverPort) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TLOG(logger, LL_ERROR, "DNS bypass: socket: " << std::strerror(errno));
        return -1;
    }
    // Bound to the physical interface, the query follows that interface's routes, not the tunnel's.
    if (!ifName.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(), static_cast<socklen_t>(ifName.size())) != 0) {
        TLOG(logger, LL_ERROR, "DNS bypass: cannot bind to " << ifName << ": " << std::strerror(errno));
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddr;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = serverAddr;
    server.sin_port = htons(serverPort);
    // Binding to localAddr fixes the source address; connect fixes the peer, so relay can use send
    // and the kernel passes up only datagrams from that resolver address and port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        TLOG(logger, LL_ERROR, "DNS bypass: cannot reach the resolver: " << std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<IPacket> DnsBypassRelay::answerPacket(const uint8_t* answer, size_t len, uint32_t serverAddr,
                                                      uint16_t serverPort, uint32_t clientAddr, uint16_t clientPort) {
    // Ethernet, IPv4 and UDP headers of 14, 20 and 8 bytes ahead of the answer: a 30-byte answer
    // gives a 72-byte frame, an IPv4 total length of 58 and a UDP length of 38.
    const size_t size = 14 + 20 + 8 + len;
    auto packet = std::make_shared<Packet>(size);
    packet->put(size);
    uint8_t* frame = packet->getRawPacket();
    packet->setL2HeaderStart(frame);
    packet->setL3HeaderStart(frame + 14);
    frame[12] = 0x08;
    ipv4_hdr* ip = packet->getIPv4Header();
    ip->ver_ihl = 0x45;
    ip->tot_len = htons(static_cast<uint16_t>(20 + 8 + len));
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = serverAddr;
    ip->daddr = clientAddr;
    udp_hdr* udp = reinterpret_cast<udp_hdr*>(frame + 34);
    udp->src_port = htons(serverPort);
    udp->dst_port = htons(clientPort);
    udp->length = htons(static_cast<uint16_t>(8 + len));
    std::memcpy(frame + 42, answer, len);
    CalculateV4Checksum(ip, false);
    return packet;
}
