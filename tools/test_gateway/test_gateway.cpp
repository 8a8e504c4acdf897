// Test secure gateway: a development tool for the end-to-end tests, the demo and the throughput
// bench. Never part of the agent. It takes the agent's carriage datagrams on UDP 4500, unwraps
// FlowMetadata blocks with the private key given on its command line, acknowledges or drops
// flows, answers keep-alives, and relays the carried TCP, UDP and ICMP traffic to the servers
// through a TUN device (flows leave from one relay address, each with a port of its own), and
// back. Faults on request: drop verdicts, ICMP errors, silence, a flood of malformed datagrams.
//
// With --workers N, N threads each read a UDP socket of their own (SO_REUSEPORT: a flow's
// datagrams reach one of them, by hash at first; once a second the flows busy since the last
// second are spread over the workers, the busiest first, where the kernel lets a program steer
// them) and a queue of the relay device; the flow state is shared
// under one lock, the writes to the device and the agent are made outside it. With --offload,
// consecutive full-sized TCP segments of a flow from one receive batch go to the relay device as
// one packet for the kernel to segment (IFF_VNET_HDR), which the servers' TCP takes in one piece.
//
// Signals: SIGUSR1 goes silent, SIGUSR2 speaks again, SIGHUP floods the last agent seen with
// malformed datagrams, SIGINT/SIGTERM print the counters and exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/gateway_codec/gateway_codec.h"
#include "tools/test_gateway/reuseport_steering.h"

namespace gc = GatewayCodec;

namespace {

// Flag bits of TCP header byte 13.
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
// Drop reasons put in drop records: 1 for a policy match and 7 for a wrong token (the codec's
// INVALID_TOKEN).
constexpr uint8_t kDropPolicyMatch = 1;
constexpr uint8_t kDropInvalidToken = 7;
// Datagrams per recvmmsg call, and receive buffers per worker.
constexpr size_t kBatch = 64;
// Room in front of a received payload for the IPv4 and layer-4 headers built in place.
constexpr size_t kHeadroom = 64;
// The 65536 bytes after the headroom take any UDP payload whole.
constexpr size_t kBufSize = kHeadroom + 65536;
// Flows unseen this long are removed by expire. A FIN or RST sets lastSeen so that the flow
// expires 30 s later instead.
constexpr int kFlowIdleSeconds = 300;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// IPv4 address in dotted text for the log lines.
std::string addrText(uint32_t netOrder) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &netOrder, buf, sizeof(buf));
    return buf;
}
const char* protoName(uint8_t p) { return p == IPPROTO_TCP ? "TCP" : p == IPPROTO_UDP ? "UDP" : p == IPPROTO_ICMP ? "ICMP" : "?"; }

// Filled from the command line by main. The two port sets are matched against each flow's
// announced destination port.
struct Options {
    std::string keyFile;
    std::string listenAddr = "0.0.0.0";
    uint16_t port = 4500;
    std::string relayDev = "gwr0";
    std::string relayAddr;
    std::string tokenFile;
    std::set<uint16_t> dropPorts;
    std::set<uint16_t> icmpErrorPorts;
    bool silent = false;
    bool verbose = false;
    int floodCount = 20000;
    int workers = 1;
    bool offload = false;
};

// Counts for printCounters, changed only under the state lock.
struct Counters {
    uint64_t fromAgent = 0, toAgent = 0, toServers = 0, fromServers = 0;
    uint64_t flows = 0, acks = 0, drops = 0, icmpErrors = 0, keepAlives = 0;
    uint64_t refusedBlocks = 0, unknown = 0, silenced = 0, flooded = 0;
};

// AES-256-CTR under one flow's key with the key schedule kept: every packet restarts the stream
// at the flow's IV, as the codec's crypt does, without a new cipher context per packet.
class FlowCipher {
public:
    // The cipher context is created on the first non-empty apply, not here.
    explicit FlowCipher(const gc::FlowKey& key) : key_(key) {}
    ~FlowCipher() { EVP_CIPHER_CTX_free(ctx_); }
    FlowCipher(const FlowCipher&) = delete;
    FlowCipher& operator=(const FlowCipher&) = delete;

    // Encrypts or decrypts in place; counter mode is its own inverse. Empty data creates no
    // context.
    void apply(uint8_t* data, size_t len) {
        if (len == 0)
            return;
        bool ok;
        if (ctx_ == nullptr) {
            ctx_ = EVP_CIPHER_CTX_new();
            ok = ctx_ != nullptr &&
                 EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key_.key.data(), key_.iv.data()) == 1;
        } else {
            // Setting only the IV keeps the key schedule and resets the counter, so each call uses
            // the keystream from its start.
            ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, key_.iv.data()) == 1;
        }
        int out = 0;
        if (!ok || EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(len)) != 1)
            throw std::runtime_error("AES-CTR failed");
    }

private:
    gc::FlowKey key_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Stored in flows_ under flowKey(agentAddr, natPort). relay_ maps relayKey(protocol, relayPort)
// back to that key so that server traffic finds the flow.
struct Flow {
    gc::FlowAnnouncement ann;
    std::shared_ptr<FlowCipher> cipher;
    uint32_t agentAddr = 0;  // network order, as the datagrams come from
    // The agent's UDP source port as seen here. It also names the flow to the steering table.
    uint16_t natPort = 0;
    // The port (for ICMP, the echo identifier) the flow uses toward the servers. It is unique per
    // protocol among live flows.
    uint16_t relayPort = 0;
    bool dropped = false;
    bool icmpError = false;
    std::chrono::steady_clock::time_point lastSeen;
    int worker = -1;            // the worker its datagrams are steered to, -1: by hash
    uint64_t bytes = 0;         // carried from the agent
    uint64_t bytesBalanced = 0;  // at the last balance
};

// The address sits above the 16 port bits, so distinct pairs never collide. Example: address 1 and
// port 2 give 0x10002.
uint64_t flowKey(uint32_t agentAddr, uint16_t natPort) { return static_cast<uint64_t>(agentAddr) << 16 | natPort; }
// The protocol sits above the port, so a UDP and a TCP flow may share a relay port number.
uint32_t relayKey(uint8_t proto, uint16_t port) { return static_cast<uint32_t>(proto) << 16 | port; }

// The device header of a TUN with IFF_VNET_HDR (linux/virtio_net.h does not compile as C++).
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
static_assert(sizeof(virtio_net_hdr) == 10);

// One reading thread's sockets and buffers.
struct Worker {
    // Each worker has its own member of the reuseport group, its own queue of the relay device and
    // an epoll set over both.
    int udp = -1, tun = -1, ep = -1;
    // kHeadroom free bytes lie in front of each payload, where toServer writes the IPv4 and
    // layer-4 headers and writeRelay the device header.
    std::vector<std::vector<uint8_t>> rx = std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(kBufSize));
    // Holds the device header that --offload puts in front of each read, plus a packet of up to 64
    // KiB.
    std::vector<uint8_t> tunBuf = std::vector<uint8_t>(65536 + sizeof(virtio_net_hdr));
    // TCP segments being joined (--offload): the device header, then one IPv4 packet.
    std::vector<uint8_t> joined = std::vector<uint8_t>(sizeof(virtio_net_hdr) + 65535);
    // 0 means nothing is pending. Otherwise joinedHeader is the IPv4 plus TCP header length,
    // joinedMss the first segment's payload size, and joinedNextSeq the sequence number the next
    // segment must have.
    size_t joinedLen = 0;  // bytes of the IPv4 packet
    size_t joinedHeader = 0;
    size_t joinedMss = 0;
    uint32_t joinedNextSeq = 0;
    int joinedSegments = 0;
};

constexpr size_t kVnet = sizeof(virtio_net_hdr);

// Big-endian 32-bit read built from two 16-bit reads.
uint32_t load32(const uint8_t* p) { return static_cast<uint32_t>(load16(p)) << 16 | load16(p + 2); }

// The worker the thread runs and the state lock it holds while it handles packets.
thread_local Worker* tWorker = nullptr;
// readAgent and readRelay set this while they hold mutex_. It is null otherwise, so Unlocked does
// nothing: signal handling and flood keep the lock across their sends.
thread_local std::unique_lock<std::mutex>* tLock = nullptr;

// Releases the thread's state lock for one system call on the worker's own buffers.
class Unlocked {
public:
    // The lock must be held when this is constructed. Once the lock is retaken, other threads may
    // have changed the flow state in between.
    Unlocked() : lock_(tLock) {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    ~Unlocked() {
        if (lock_ != nullptr)
            lock_->lock();
    }

private:
    std::unique_lock<std::mutex>* lock_;
};

class Gateway {
public:
    // The generator is seeded from random_device, so flood contents differ from run to run.
    Gateway(const Options& opt, gc::KeyPair keys, std::string token)
        : opt_(opt), keys_(std::move(keys)), token_(std::move(token)), rng_(std::random_device{}()) {}

    bool open(std::string& why);
    int run();

private:
    int loop(Worker& w);
    void readAgent(Worker& w);
    void readRelay(Worker& w);
    void handleSignal(int sig);
    void fromAgent(uint32_t src, uint16_t sport, uint8_t* payload, size_t len);
    void fromServer(uint8_t* pkt, size_t len);
    Flow* newFlow(const gc::FlowAnnouncement& ann, uint32_t agentAddr, uint16_t natPort);
    void removeFlow(uint64_t key);
    void toServer(Flow& flow, uint8_t* payload, size_t len, bool synWithBlock);
    void sendIp(uint8_t* ip, size_t total, uint8_t proto, uint32_t dst);
    // --offload: joins a TCP segment to the worker's pending packet, or sends that first.
    void joinTcp(Worker& w, uint8_t* ip, size_t total);
    // Writes the worker's pending joined packet, if any.
    void flushJoined(Worker& w);
    // Writes one packet; with --offload the device header goes in front (the bytes before ip are
    // free headroom).
    ssize_t writeRelay(Worker& w, uint8_t* ip, size_t total);
    void sendReply(const Flow& flow, const std::vector<uint8_t>& records);
    void sendIcmpError(const Flow& flow, uint8_t type, uint8_t code, uint32_t reporter, uint16_t ipLen,
                       const uint8_t* first8 = nullptr);
    // unlocked: the send is made outside the state lock (only where nothing of the state is used
    // after it).
    void sendToAgent(uint32_t addr, uint16_t port, const uint8_t* data, size_t len, bool unlocked = false);
    void flood();
    void expire();
    // Spreads the flows busy since the last call over the workers, the busiest first.
    void balance();
    void printCounters();

    Options opt_;
    gc::KeyPair keys_;
    std::string token_;
    // Network order. It is the source of relayed packets and the only destination accepted from
    // the device.
    uint32_t relayAddr_ = 0;
    // A signalfd that only the first worker's epoll set watches.
    int sig_ = -1;
    std::vector<std::unique_ptr<Worker>> workers_;
    ReuseportSteering steering_;
    std::mutex mutex_;  // guards everything below but the workers' running flag
    bool silent_ = false;
    // Read by every worker without the lock. Any worker that sets it false ends all loops within
    // one epoll timeout.
    std::atomic<bool> running_{true};
    // Source address of the last datagram accepted from an agent; flood sends to it.
    uint32_t lastAgent_ = 0;
    // The next relay port to try, cycling from 20000 to 60999.
    uint16_t nextRelayPort_ = 20000;
    std::unordered_map<uint64_t, Flow> flows_;
    std::unordered_map<uint32_t, uint64_t> relay_;
    Counters n_;
    std::mt19937 rng_;
};

bool Gateway::open(std::string& why) {
    silent_ = opt_.silent;
    if (inet_pton(AF_INET, opt_.relayAddr.c_str(), &relayAddr_) != 1) {
        why = "--relay-addr is not an IPv4 address";
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt_.port);
    if (inet_pton(AF_INET, opt_.listenAddr.c_str(), &sa.sin_addr) != 1) {
        why = "--listen is not an IPv4 address";
        return false;
    }
    // At least one worker, even with --workers 0.
    const int count = std::max(1, opt_.workers);
    // Multi-queue lets each worker attach its own queue of the device. IFF_VNET_HDR puts a
    // virtio_net_hdr in front of every read and write.
    int tunFlags = IFF_TUN | IFF_NO_PI | (count > 1 ? IFF_MULTI_QUEUE : 0) | (opt_.offload ? IFF_VNET_HDR : 0);
    for (int i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        w->udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        setsockopt(w->udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(w->udp, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        int pmtu = IP_PMTUDISC_DONT;
        // The don't-fragment bit is not set on replies, so large replies can be fragmented on
        // their way to the agent.
        setsockopt(w->udp, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        int one = 1;
        // SO_REUSEPORT must be set before bind so that every worker's socket can bind the same
        // address and port.
        if (count > 1)
            setsockopt(w->udp, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        // A failed socket call is caught here as well, and errno then comes from whichever call
        // failed.
        if (w->udp < 0 || bind(w->udp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            why = std::string("cannot bind UDP port: ") + std::strerror(errno);
            return false;
        }
        w->tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq ifr{};
        ifr.ifr_flags = static_cast<short>(tunFlags);
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", opt_.relayDev.c_str());
        int rc = w->tun < 0 ? -1 : ioctl(w->tun, TUNSETIFF, &ifr);
        // EINVAL on the first queue is taken to mean a device made with the other queue mode, so
        // the flag is flipped once. In single-queue mode the loop then stops after one worker.
        if (rc != 0 && errno == EINVAL && i == 0) {
            // A device made with the other queue mode: attach as it is.
            tunFlags ^= IFF_MULTI_QUEUE;
            ifr.ifr_flags = static_cast<short>(tunFlags);
            rc = ioctl(w->tun, TUNSETIFF, &ifr);
        }
        if (rc != 0) {
            why = "cannot attach relay device " + opt_.relayDev + ": " + std::strerror(errno);
            return false;
        }
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : {w->udp, w->tun}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
                why = std::string("epoll: ") + std::strerror(errno);
                return false;
            }
        }
        workers_.push_back(std::move(w));
        if (!(tunFlags & IFF_MULTI_QUEUE))
            break;  // one queue: one worker
    }
    std::string steerWhy;
    // Steering is only tried with several workers. If the kernel refuses, the workers still run
    // and flows go by hash.
    if (workers_.size() > 1 && !steering_.attach(workers_.front()->udp, steerWhy))
        std::cerr << "test_gateway: flows go to workers by hash (" << steerWhy << ")" << std::endl;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM})
        sigaddset(&set, s);
    // The signals are blocked before run starts any thread, so the threads inherit the mask and
    // the signals arrive only through the signalfd.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sig_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sig_;
    if (epoll_ctl(workers_.front()->ep, EPOLL_CTL_ADD, sig_, &ev) != 0) {
        why = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int Gateway::run() {
    std::cerr << "test_gateway: listening on " << opt_.listenAddr << ":" << opt_.port << ", relaying through "
              << opt_.relayDev << " from " << opt_.relayAddr << ", key of " << keys_.modulusSize() * 8 << " bits"
              << (token_.empty() ? "" : ", token checked (" + std::to_string(token_.size()) + " bytes)")
              << (silent_ ? ", silent" : "") << ", " << workers_.size() << " worker(s)" << std::endl;
    std::vector<std::thread> threads;
    // Workers 1 onward run on threads of their own. Worker 0 runs on the calling thread and alone
    // handles signals, expiry and balancing.
    for (size_t i = 1; i < workers_.size(); ++i)
        threads.emplace_back([this, i] { loop(*workers_[i]); });
    const int rc = loop(*workers_.front());
    // Lets the other threads leave their loops, at the latest after one 1 s epoll wait, before
    // they are joined.
    running_ = false;
    for (auto& t : threads)
        t.join();
    // Printed after the join, so no thread is still changing the counters.
    printCounters();
    return rc;
}

int Gateway::loop(Worker& w) {
    // sendIp, writeRelay and sendToAgent reach this worker's descriptors through tWorker.
    tWorker = &w;
    const bool first = &w == workers_.front().get();
    auto lastExpire = std::chrono::steady_clock::now();
    auto lastBalance = lastExpire;
    while (running_) {
        epoll_event events[4];
        // The 1 s timeout bounds how late a thread sees running_ and how late expiry and balancing
        // run when no traffic arrives.
        const int n = epoll_wait(w.ep, events, 4, 1000);
        if (n < 0 && errno != EINTR) {
            std::cerr << "test_gateway: epoll_wait: " << std::strerror(errno) << std::endl;
            running_ = false;
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == w.udp)
                readAgent(w);
            else if (events[i].data.fd == w.tun)
                readRelay(w);
            else if (events[i].data.fd == sig_) {
                signalfd_siginfo si{};
                // tLock stays null here, so any sends made by the handlers, flood's included, keep
                // the lock held.
                std::unique_lock<std::mutex> lock(mutex_);
                while (read(sig_, &si, sizeof(si)) == sizeof(si))
                    handleSignal(static_cast<int>(si.ssi_signo));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Expiry runs at most every 5 s and balancing at most every 1 s, both only on the first
        // worker.
        if (first && now - lastExpire > std::chrono::seconds(5)) {
            std::unique_lock<std::mutex> lock(mutex_);
            expire();
            lastExpire = now;
        }
        if (first && steering_.active() && now - lastBalance >= std::chrono::seconds(1)) {
            std::unique_lock<std::mutex> lock(mutex_);
            balance();
            lastBalance = now;
        }
    }
    return 0;
}

void Gateway::handleSignal(int sig) {
    switch (sig) {
    case SIGUSR1:
        silent_ = true;
        std::cerr << "test_gateway: silent" << std::endl;
        break;
    case SIGUSR2:
        silent_ = false;
        std::cerr << "test_gateway: speaking again" << std::endl;
        break;
    case SIGHUP: flood(); break;
    default: running_ = false; break;
    }
}

void Gateway::readAgent(Worker& w) {
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    for (;;) {
        for (size_t i = 0; i < kBatch; ++i) {
            // Each datagram lands kHeadroom bytes into its buffer, leaving room for headers in
            // front of it.
            iov[i] = {w.rx[i].data() + kHeadroom, kBufSize - kHeadroom};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        // The socket is non-blocking, so an empty queue gives -1 and ends the read.
        const int n = recvmmsg(w.udp, msgs, kBatch, 0, nullptr);
        if (n <= 0)
            return;
        // One lock covers the whole batch. Through tLock, sends inside it may release the lock for
        // the time of one system call.
        std::unique_lock<std::mutex> lock(mutex_);
        tLock = &lock;
        for (int i = 0; i < n; ++i) {
            ++n_.fromAgent;
            fromAgent(from[i].sin_addr.s_addr, ntohs(from[i].sin_port), w.rx[i].data() + kHeadroom, msgs[i].msg_len);
        }
        tLock = nullptr;
        lock.unlock();
        // Called after the lock is released, so the joined TCP of this batch is written without
        // blocking other workers. Without --offload nothing is pending and this returns at once.
        flushJoined(w);
        // A full batch means more datagrams may be waiting.
        if (n < static_cast<int>(kBatch))
            return;
    }
}

void Gateway::readRelay(Worker& w) {
    // At most 256 packets per event, so one busy queue does not keep the loop from its other work.
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = read(w.tun, w.tunBuf.data(), w.tunBuf.size());
        const size_t skip = opt_.offload ? kVnet : 0;
        // With --offload every read starts with the device header. A read that has nothing after
        // it, or fails, ends the loop.
        if (n <= static_cast<ssize_t>(skip))
            return;
        // The lock is taken per packet and released at the end of each pass.
        std::unique_lock<std::mutex> lock(mutex_);
        tLock = &lock;
        ++n_.fromServers;
        fromServer(w.tunBuf.data() + skip, static_cast<size_t>(n) - skip);
        tLock = nullptr;
    }
}

void Gateway::fromAgent(uint32_t src, uint16_t sport, uint8_t* payload, size_t len) {
    // Silence drops everything from agents, metadata blocks included.
    if (silent_) {
        ++n_.silenced;
        return;
    }
    lastAgent_ = src;
    const uint64_t key = flowKey(src, sport);
    auto it = flows_.find(key);
    Flow* flow = it == flows_.end() ? nullptr : &it->second;

    // A block starting with the magic is a keep-alive only if it has the keep-alive size and comes
    // from a known flow; otherwise it is taken as a FlowMetadata block.
    if (gc::hasMagic(payload, len)) {
        if (flow != nullptr && len == gc::kKeepAliveSize) {
            const gc::Reason r = gc::parseKeepAlive(flow->ann.flowKey, payload, len);
            if (r != gc::OK) {
                ++n_.refusedBlocks;
                std::cerr << "test_gateway: keep-alive from " << addrText(src) << ":" << sport << " refused, reason "
                          << int(r) << std::endl;
                return;
            }
            ++n_.keepAlives;
            flow->lastSeen = std::chrono::steady_clock::now();
            if (opt_.verbose)
                std::cerr << "test_gateway: keep-alive for " << protoName(flow->ann.protocol) << " flow "
                          << addrText(src) << ":" << sport << std::endl;
            // The answer is the flow's acknowledgement again, in a datagram of its own. For a TCP
            // flow the agent cuts the reply off and is left with no segment to deliver.
            if (!flow->dropped)
                sendReply(*flow, gc::ackRecord(flow->ann));
            return;
        }
        gc::FlowAnnouncement ann;
        const gc::Reason r = gc::parseFlowMetadata(keys_, payload, len, ann);
        // TCP blocks must come inside a SYN. A valid TCP block sent alone is refused here, and the
        // logged reason is then 0.
        if (r != gc::OK || ann.protocol == IPPROTO_TCP) {
            ++n_.refusedBlocks;
            std::cerr << "test_gateway: metadata datagram from " << addrText(src) << ":" << sport
                      << " refused, reason " << int(r) << std::endl;
            return;
        }
        // newFlow sends the acknowledgement or the drop itself.
        newFlow(ann, src, sport);
        return;
    }

    // A carried TCP SYN brings its FlowMetadata block as data.
    if (len >= 12 && (payload[5] & kTcpSyn) && !(payload[5] & kTcpAck)) {
        const size_t h = 4u * (payload[4] >> 4);
        // h - 8 is where the segment's data starts in the payload. Example: a 20-byte header puts
        // the block at payload + 12.
        if (h >= 20 && h - 8 <= len && gc::hasMagic(payload + h - 8, len - (h - 8))) {
            gc::FlowAnnouncement ann;
            const gc::Reason r = gc::parseFlowMetadata(keys_, payload + h - 8, len - (h - 8), ann);
            if (r != gc::OK || ann.protocol != IPPROTO_TCP) {
                ++n_.refusedBlocks;
                std::cerr << "test_gateway: SYN block from " << addrText(src) << ":" << sport << " refused, reason "
                          << int(r) << std::endl;
                return;
            }
            flow = newFlow(ann, src, sport);
            // The SYN is passed on with its block cut off, since synWithBlock makes toServer send
            // the header alone.
            if (flow != nullptr && !flow->dropped) {
                flow->bytes += len;
                toServer(*flow, payload, len, true);
            }
            return;
        }
    }
    // Datagrams of no flow, or of a dropped one, are only counted.
    if (flow == nullptr || flow->dropped) {
        ++n_.unknown;
        return;
    }
    flow->lastSeen = std::chrono::steady_clock::now();
    flow->bytes += len;
    toServer(*flow, payload, len, false);
}

Flow* Gateway::newFlow(const gc::FlowAnnouncement& ann, uint32_t agentAddr, uint16_t natPort) {
    const uint64_t key = flowKey(agentAddr, natPort);
    auto it = flows_.find(key);
    if (it != flows_.end()) {
        Flow& old = it->second;
        // A block equal to the stored one in protocol, addresses, ports and key keeps the flow,
        // its relay port and its cipher. Any difference replaces the flow.
        const bool same = old.ann.protocol == ann.protocol && old.ann.dstAddr == ann.dstAddr &&
                          old.ann.dstPort == ann.dstPort && old.ann.srcPort == ann.srcPort &&
                          old.ann.flowKey.key == ann.flowKey.key;
        if (same) {
            // A re-sent block: the same answer again.
            old.lastSeen = std::chrono::steady_clock::now();
            if (old.dropped)
                sendReply(old, gc::dropRecord(kDropPolicyMatch));
            else if (ann.protocol != IPPROTO_TCP)
                sendReply(old, gc::ackRecord(old.ann));
            return &old;
        }
        removeFlow(key);
    }
    Flow flow;
    flow.ann = ann;
    flow.cipher = std::make_shared<FlowCipher>(ann.flowKey);
    flow.agentAddr = agentAddr;
    flow.natPort = natPort;
    flow.lastSeen = std::chrono::steady_clock::now();
    // 41000 ports cycle from 20000 to 60999, so 50000 tries reach every port before giving up.
    // Example: after 60999 the next port tried is 20000.
    for (int tries = 0; tries < 50000; ++tries) {
        const uint16_t p = nextRelayPort_;
        nextRelayPort_ = nextRelayPort_ >= 60999 ? 20000 : nextRelayPort_ + 1;
        if (relay_.count(relayKey(ann.protocol, p)) == 0) {
            flow.relayPort = p;
            break;
        }
    }
    if (flow.relayPort == 0) {
        std::cerr << "test_gateway: no relay port left" << std::endl;
        return nullptr;
    }
    ++n_.flows;
    // The token is checked only when --token-file was given; a block with any other token is then
    // dropped.
    const bool badToken = !token_.empty() && ann.token != token_;
    // Dropped flows are stored too, so re-sent blocks get the same answer and their later
    // datagrams are counted as unknown.
    flow.dropped = badToken || opt_.dropPorts.count(ann.dstPort) != 0;
    flow.icmpError = opt_.icmpErrorPorts.count(ann.dstPort) != 0;
    if (opt_.verbose || flow.dropped || flow.icmpError)
        std::cerr << "test_gateway: " << protoName(ann.protocol) << " flow " << addrText(agentAddr) << ":" << natPort
                  << " (source port " << ann.srcPort << ") to " << addrText(ann.dstAddr) << ":" << ann.dstPort
                  << (ann.encrypt ? " encrypted" : " in clear") << ", sequence " << ann.sequence
                  << (badToken ? ", wrong token: dropped" : flow.dropped ? ", dropped by policy" : "")
                  << (flow.icmpError ? ", answered with ICMP errors" : "") << std::endl;
    relay_[relayKey(ann.protocol, flow.relayPort)] = key;
    // The flow is copied into the map. The pointer returned stays valid until the entry is erased,
    // since unordered_map keeps element addresses when it rehashes.
    Flow& stored = flows_[key] = flow;
    if (stored.dropped) {
        ++n_.drops;
        sendReply(stored, gc::dropRecord(badToken ? kDropInvalidToken : kDropPolicyMatch));
    } else if (ann.protocol != IPPROTO_TCP) {
        sendReply(stored, gc::ackRecord(stored.ann));
    }
    return &stored;
}

void Gateway::removeFlow(uint64_t key) {
    auto it = flows_.find(key);
    if (it == flows_.end())
        return;
    // Frees the relay port for new flows and ends steering for the NAT port.
    relay_.erase(relayKey(it->second.ann.protocol, it->second.relayPort));
    if (it->second.worker >= 0)
        steering_.release(it->second.natPort);
    flows_.erase(it);
}

// Builds the flow's packet in place in front of the received payload (the receive buffers keep
// kHeadroom bytes free) and writes it to the relay device.
void Gateway::toServer(Flow& flow, uint8_t* payload, size_t len, bool synWithBlock) {
    const gc::FlowAnnouncement& a = flow.ann;
    switch (a.protocol) {
    case IPPROTO_UDP: {
        if (flow.icmpError) {
            // With --icmp-error-port nothing reaches the server. The agent gets a port unreachable
            // whose quoted length counts a 20-byte IPv4 header and an 8-byte UDP header.
            sendIcmpError(flow, 3, 3, a.dstAddr, static_cast<uint16_t>(28 + len));
            return;
        }
        if (a.encrypt)
            flow.cipher->apply(payload, len);
        // The UDP header goes 8 bytes in front of the payload and the IPv4 header 20 in front of
        // that: 28 of the 64 headroom bytes. sendIp fills in the checksum.
        uint8_t* udp = payload - 8;
        store16(udp, flow.relayPort);
        store16(udp + 2, a.dstPort);
        store16(udp + 4, static_cast<uint16_t>(8 + len));
        sendIp(udp - 20, 28 + len, IPPROTO_UDP, a.dstAddr);
        return;
    }
    case IPPROTO_ICMP:
        // For ICMP the payload is the whole message, decrypted before its length is checked.
        if (a.encrypt)
            flow.cipher->apply(payload, len);
        if (len < 8)
            return;
        if (flow.icmpError) {
            // Answered with host unreachable instead.
            sendIcmpError(flow, 3, 1, a.dstAddr, static_cast<uint16_t>(20 + len));
            return;
        }
        // The echo identifier becomes the relay port, so the reply finds the flow in fromServer.
        // sendIp recomputes the ICMP checksum.
        store16(payload + 4, flow.relayPort);
        sendIp(payload - 20, 20 + len, IPPROTO_ICMP, a.dstAddr);
        return;
    case IPPROTO_TCP: {
        // The carriage is the segment from byte 8 on, with the sequence number at byte 16.
        if (len < 12)
            return;
        // The segment's first 8 bytes (ports and sequence number) are rebuilt in the headroom in
        // front of the carriage.
        uint8_t* seg = payload - 8;
        const size_t segLen = len + 8;
        const size_t h = 4u * (payload[4] >> 4);
        if (h < 20 || h > segLen)
            return;
        if (flow.icmpError) {
            // Quote the segment's own sequence number: the client's TCP ignores errors without it.
            uint8_t first8[8] = {};
            // The carried sequence number sits at payload + 8, the segment's checksum position; it
            // goes into the quote's sequence field at offset 4.
            std::memcpy(first8 + 4, payload + 8, 4);
            sendIcmpError(flow, 3, 3, a.dstAddr, static_cast<uint16_t>(20 + h), first8);
            return;
        }
        // The sequence number goes back to offset 4. Its carried copy is zeroed, and sendIp then
        // writes the real checksum there.
        std::memcpy(seg + 4, payload + 8, 4);
        std::memset(payload + 8, 0, 4);
        store16(seg, flow.relayPort);
        store16(seg + 2, a.dstPort);
        size_t total = segLen;
        if (synWithBlock)
            total = h;
        else if (a.encrypt && segLen > h)
            flow.cipher->apply(seg + h, segLen - h);
        // Example: lastSeen becomes now - 270 s, so expire removes the flow once another 30 s pass
        // without traffic.
        if (seg[13] & (kTcpFin | kTcpRst))
            flow.lastSeen = std::chrono::steady_clock::now() - std::chrono::seconds(kFlowIdleSeconds - 30);
        sendIp(seg - 20, 20 + total, IPPROTO_TCP, a.dstAddr);
        return;
    }
    default: return;
    }
}

// Fills the IPv4 header in front of a layer-4 message, both checksums, and writes the packet.
void Gateway::sendIp(uint8_t* ip, size_t total, uint8_t proto, uint32_t dst) {
    // The IPv4 total length field cannot hold more than 65535.
    if (total > 65535)
        return;
    std::memset(ip, 0, 20);
    // Version 4 with a 20-byte header. Identification, flags and fragment offset stay 0 and the
    // TTL is 64.
    ip[0] = 0x45;
    store16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = proto;
    std::memcpy(ip + 12, &relayAddr_, 4);
    std::memcpy(ip + 16, &dst, 4);
    store16(ip + 10, gc::internetChecksum(ip, 20));
    uint8_t* l4 = ip + 20;
    const size_t l4len = total - 20;
    // Checksum offset: 16 for TCP, 6 for UDP, and 2 for ICMP, which has no pseudo-header.
    const size_t at = proto == IPPROTO_TCP ? 16 : proto == IPPROTO_UDP ? 6 : 2;
    if (l4len < at + 2)
        return;
    store16(l4 + at, 0);
    uint16_t sum = proto == IPPROTO_ICMP ? gc::internetChecksum(l4, l4len)
                                         : gc::pseudoHeaderChecksum(relayAddr_, dst, proto, l4, l4len);
    if (proto == IPPROTO_UDP && sum == 0)
        sum = 0xFFFF;
    store16(l4 + at, sum);
    // TCP goes through joinTcp, which writes it alone or joins it to the pending packet.
    if (opt_.offload && proto == IPPROTO_TCP) {
        joinTcp(*tWorker, ip, total);
        return;
    }
    // A pending joined packet is written before any other packet, so packets reach the device in
    // the order they were built.
    if (opt_.offload)
        flushJoined(*tWorker);
    // Every caller ends with this write: the state is not used after it.
    if (writeRelay(*tWorker, ip, total) > 0)
        ++n_.toServers;
}

// The lock is released for the write. With --offload a zeroed device header, asking for no
// segmentation and no checksum, goes into the 10 bytes in front of ip.
ssize_t Gateway::writeRelay(Worker& w, uint8_t* ip, size_t total) {
    Unlocked unlocked;
    if (!opt_.offload)
        return write(w.tun, ip, total);
    std::memset(ip - kVnet, 0, kVnet);
    return write(w.tun, ip - kVnet, total + kVnet);
}

void Gateway::joinTcp(Worker& w, uint8_t* ip, size_t total) {
    uint8_t* tcp = ip + 20;
    // IPv4 header (20 bytes, as sendIp builds it) plus the TCP header length.
    const size_t header = 20 + 4u * (tcp[12] >> 4);
    const size_t len = total - header;
    const uint8_t flags = tcp[13];
    const uint32_t seq = load32(tcp + 4);
    if (w.joinedLen != 0) {
        const uint8_t* p = w.joined.data() + kVnet;
        const uint8_t* ptcp = p + 20;
        // As the kernel's own receive offload joins: the same flow and header but for the
        // sequence number and checksum, the next sequence number, no more than the first's size.
        const bool joins = header == w.joinedHeader && len != 0 && len <= w.joinedMss && seq == w.joinedNextSeq &&
                           (flags & ~kTcpPsh) == kTcpAck && ptcp[13] == kTcpAck &&
                           w.joinedLen + len <= 65535 && std::memcmp(p + 12, ip + 12, 8) == 0 &&
                           std::memcmp(ptcp, tcp, 4) == 0 && std::memcmp(ptcp + 8, tcp + 8, 5) == 0 &&
                           std::memcmp(ptcp + 14, tcp + 14, 2) == 0 &&
                           std::memcmp(ptcp + 18, tcp + 18, header - 20 - 18) == 0;
        if (joins) {
            std::memcpy(w.joined.data() + kVnet + w.joinedLen, ip + header, len);
            w.joinedLen += len;
            w.joinedNextSeq += static_cast<uint32_t>(len);
            ++w.joinedSegments;
            // Each segment joined counts as one packet to the servers.
            ++n_.toServers;
            // PSH closes the packet and goes onto the joined header. A segment shorter than the
            // first also ends the packet, since no later segment may follow it.
            if (flags & kTcpPsh) {
                w.joined[kVnet + 20 + 13] |= kTcpPsh;
                flushJoined(w);
            } else if (len < w.joinedMss) {
                flushJoined(w);
            }
            return;
        }
        // A segment that cannot join makes the pending packet go first; it is then handled like a
        // new one.
        flushJoined(w);
    }
    // Only a plain ACK carrying data starts a join; anything else is written alone.
    if (flags != kTcpAck || len == 0) {
        if (writeRelay(w, ip, total) > 0)
            ++n_.toServers;
        return;
    }
    std::memcpy(w.joined.data() + kVnet, ip, total);
    w.joinedLen = total;
    w.joinedHeader = header;
    w.joinedMss = len;
    w.joinedNextSeq = seq + static_cast<uint32_t>(len);
    w.joinedSegments = 1;
    ++n_.toServers;
}

void Gateway::flushJoined(Worker& w) {
    if (w.joinedLen == 0)
        return;
    uint8_t* p = w.joined.data() + kVnet;
    virtio_net_hdr h{};
    // A single segment goes with an all-zero device header, its checksum already complete from
    // sendIp.
    if (w.joinedSegments > 1) {
        store16(p + 2, static_cast<uint16_t>(w.joinedLen));
        store16(p + 10, 0);
        // The IPv4 total length grows to the joined size, so the header checksum is recomputed
        // over it.
        store16(p + 10, gc::internetChecksum(p, 20));
        // The kernel completes the checksum from the pseudo-header sum left in its field.
        const size_t tcpLen = w.joinedLen - 20;
        // The folded, uncomplemented pseudo-header sum is left in the TCP checksum field. The
        // kernel adds in the header and data from csum_start when it sends each segment.
        uint32_t sum = load16(p + 12) + load16(p + 14) + load16(p + 16) + load16(p + 18) + IPPROTO_TCP +
                       static_cast<uint32_t>(tcpLen);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        store16(p + 20 + 16, static_cast<uint16_t>(sum));
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        h.hdr_len = static_cast<uint16_t>(w.joinedHeader);
        // The kernel cuts the packet back into segments of the first segment's payload size.
        h.gso_size = static_cast<uint16_t>(w.joinedMss);
        h.csum_start = 20;
        h.csum_offset = 16;
    }
    std::memcpy(w.joined.data(), &h, kVnet);
    {
        Unlocked unlocked;
        // The result is not checked, and the pending state is reset either way.
        ssize_t r = write(w.tun, w.joined.data(), kVnet + w.joinedLen);
        (void)r;
    }
    w.joinedLen = 0;
    w.joinedSegments = 0;
}

void Gateway::fromServer(uint8_t* pkt, size_t len) {
    // Only IPv4 from the device is handled.
    if (len < 20 || (pkt[0] >> 4) != 4)
        return;
    const size_t ihl = 4u * (pkt[0] & 0x0F);
    const size_t total = load16(pkt + 2);
    // Fragments are ignored: the mask covers more-fragments and the offset, but not
    // don't-fragment.
    if (ihl < 20 || total < ihl || total > len || (load16(pkt + 6) & 0x3FFF) != 0)
        return;
    uint32_t src, dst;
    std::memcpy(&src, pkt + 12, 4);
    std::memcpy(&dst, pkt + 16, 4);
    // Only packets addressed to the relay address belong to flows.
    if (dst != relayAddr_)
        return;
    uint8_t* l4 = pkt + ihl;
    size_t l4len = total - ihl;
    const uint8_t proto = pkt[9];
    if (silent_) {
        ++n_.silenced;
        return;
    }
    // Finds a flow from a relay port through relay_ and flows_; either miss gives null.
    auto flowFor = [&](uint8_t p, uint16_t port) -> Flow* {
        auto r = relay_.find(relayKey(p, port));
        if (r == relay_.end())
            return nullptr;
        auto f = flows_.find(r->second);
        return f == flows_.end() ? nullptr : &f->second;
    };

    if (proto == IPPROTO_UDP && l4len >= 8) {
        Flow* flow = flowFor(IPPROTO_UDP, load16(l4 + 2));
        if (flow == nullptr || flow->dropped)
            return;
        uint8_t* data = l4 + 8;
        // Takes the smaller of the IP-derived length and the UDP length minus 8. Example: a UDP
        // length of 30 in a 40-byte layer-4 part gives 22. A UDP length below 8 gives 0.
        const size_t dlen = std::min<size_t>(l4len - 8, load16(l4 + 4) >= 8 ? load16(l4 + 4) - 8u : 0u);
        if (flow->ann.encrypt)
            flow->cipher->apply(data, dlen);
        flow->lastSeen = std::chrono::steady_clock::now();
        // Sent outside the lock, since nothing of the state is used afterwards.
        sendToAgent(flow->agentAddr, flow->natPort, data, dlen, true);
        return;
    }
    if (proto == IPPROTO_TCP && l4len >= 20) {
        Flow* flow = flowFor(IPPROTO_TCP, load16(l4 + 2));
        if (flow == nullptr || flow->dropped)
            return;
        const size_t h = gc::tcpHeaderLength(l4, l4len);
        if (h == 0)
            return;
        // Only the data after the header is encrypted.
        if (flow->ann.encrypt && l4len > h)
            flow->cipher->apply(l4 + h, l4len - h);
        // The carriage: the segment from byte 8 on, the sequence number moved over the checksum.
        std::memcpy(l4 + 16, l4 + 4, 4);
        flow->lastSeen = std::chrono::steady_clock::now();
        // The acknowledgement reply is appended to the SYN-ACK's carriage as data, so it is
        // counted here rather than in sendReply.
        if ((l4[13] & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck)) {
            // The acknowledgement rides on the SYN-ACK as its data.
            std::vector<uint8_t> carriage(l4 + 8, l4 + l4len);
            const std::vector<uint8_t> reply = gc::buildReply(flow->ann.flowKey, gc::ackRecord(flow->ann));
            carriage.insert(carriage.end(), reply.begin(), reply.end());
            ++n_.acks;
            sendToAgent(flow->agentAddr, flow->natPort, carriage.data(), carriage.size(), true);
            return;
        }
        sendToAgent(flow->agentAddr, flow->natPort, l4 + 8, l4len - 8, true);
        return;
    }
    if (proto == IPPROTO_ICMP && l4len >= 8) {
        const uint8_t type = l4[0];
        // An echo reply's identifier is the relay port. It goes back to the client's identifier
        // and the checksum is redone before encryption.
        if (type == 0) {  // echo reply
            Flow* flow = flowFor(IPPROTO_ICMP, load16(l4 + 4));
            if (flow == nullptr || flow->dropped)
                return;
            store16(l4 + 4, flow->ann.srcPort);
            store16(l4 + 2, 0);
            store16(l4 + 2, gc::internetChecksum(l4, l4len));
            if (flow->ann.encrypt)
                flow->cipher->apply(l4, l4len);
            flow->lastSeen = std::chrono::steady_clock::now();
            sendToAgent(flow->agentAddr, flow->natPort, l4, l4len, true);
            return;
        }
        // Destination unreachable, time exceeded and parameter problem. At least 36 bytes are
        // needed: 8 of ICMP header, 20 of quoted IPv4 header and 8 of quoted layer-4 data.
        if ((type == 3 || type == 11 || type == 12) && l4len >= 8 + 20 + 8) {
            // An error about a relayed packet: find its flow from the quoted header.
            const uint8_t* q = l4 + 8;
            const size_t qihl = 4u * (q[0] & 0x0F);
            if (qihl != 20)
                return;
            const uint8_t qproto = q[9];
            // The quoted packet came from the relay, so its ICMP identifier or TCP/UDP source port
            // is the relay port.
            const uint16_t port = qproto == IPPROTO_ICMP ? load16(q + 20 + 4) : load16(q + 20);
            Flow* flow = flowFor(qproto, port);
            if (flow == nullptr || flow->dropped)
                return;
            // The error's sender is the reporter; its type and code go to the agent unchanged,
            // with the quote rebuilt.
            sendIcmpError(*flow, type, l4[1], src, load16(q + 2), q + 20);
        }
    }
}

// The 36-byte message the agent hands to its tunnel: the ICMP header, the flow's packet as the
// client sent it (the agent puts in the client's address) and its first 8 bytes of payload, taken
// from first8 when given (the relayed packet's), with the client's ports or identifier.
void Gateway::sendIcmpError(const Flow& flow, uint8_t type, uint8_t code, uint32_t reporter, uint16_t ipLen,
                            const uint8_t* first8) {
    const gc::FlowAnnouncement& a = flow.ann;
    // Zeroed, so the quoted source address and header checksum stay 0 for the agent to fill in.
    uint8_t m[36] = {};
    m[0] = type;
    m[1] = code;
    uint8_t* q = m + 8;
    q[0] = 0x45;
    store16(q + 2, ipLen);
    q[8] = 64;
    q[9] = a.protocol;
    std::memcpy(q + 16, &a.dstAddr, 4);
    uint8_t* l4 = q + 20;
    // The relayed packet's first 8 bytes are copied first, then their ports or identifier are
    // replaced with the client's.
    if (first8 != nullptr)
        std::memcpy(l4, first8, 8);
    if (a.protocol == IPPROTO_ICMP) {
        // The quote becomes an echo request (type 8) with the client's identifier.
        l4[0] = 8;
        store16(l4 + 4, a.srcPort);
    } else {
        store16(l4, a.srcPort);
        store16(l4 + 2, a.dstPort);
        // Without a quote, the UDP length is derived from ipLen. Example: 100 bytes of payload
        // give ipLen 128 and a UDP length of 108.
        if (a.protocol == IPPROTO_UDP && first8 == nullptr)
            store16(l4 + 4, static_cast<uint16_t>(ipLen >= 20 ? ipLen - 20 : 0));
    }
    ++n_.icmpErrors;
    sendReply(flow, gc::icmpErrorRecord(reporter, m));
}

void Gateway::sendReply(const Flow& flow, const std::vector<uint8_t>& records) {
    if (records.size() > 4 && records[1] == 6)
        ++n_.acks;
    const std::vector<uint8_t> reply = gc::buildReply(flow.ann.flowKey, records);
    // Sent under the lock, since callers go on using the flow after it.
    sendToAgent(flow.agentAddr, flow.natPort, reply.data(), reply.size());
}

void Gateway::sendToAgent(uint32_t addr, uint16_t port, const uint8_t* data, size_t len, bool unlocked) {
    // flood clears silent_ for its own sends and then restores it.
    if (silent_)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    bool sent = false;
    {
        std::optional<Unlocked> outside;
        if (unlocked)
            outside.emplace();
        // The socket is non-blocking, so a full buffer is retried up to 100 times 100 µs apart,
        // about 10 ms. Any other error gives up at once.
        for (int tries = 0; tries < 100 && !sent; ++tries) {
            // Sent from this thread's worker socket, so the reply's source is the gateway's
            // listening port.
            sent = sendto(tWorker->udp, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0;
            if (sent || (errno != EAGAIN && errno != ENOBUFS))
                break;
            usleep(100);
        }
    }
    if (sent)
        ++n_.toAgent;
}

// Well-formed UDP datagrams from the gateway's port whose payloads are anything but valid:
// random bytes, the reply magic followed by garbage, forged replies, and short carried segments.
void Gateway::flood() {
    if (lastAgent_ == 0) {
        std::cerr << "test_gateway: no agent seen yet, nothing to flood" << std::endl;
        return;
    }
    std::vector<uint16_t> ports;
    // The NAT ports of the last agent's flows, which the flood aims at in preference.
    for (const auto& [key, f] : flows_)
        if (f.agentAddr == lastAgent_)
            ports.push_back(f.natPort);
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 5), len(0, 1400), small(0, 70);
    const bool wasSilent = silent_;
    silent_ = false;
    for (int i = 0; i < opt_.floodCount; ++i) {
        // With flows, draws 0 to 3 (four in six) pick a flow port, cycling with i. Otherwise the
        // port is random between 1024 and 65029.
        const uint16_t port = !ports.empty() && kind(rng_) < 4 ? ports[static_cast<size_t>(i) % ports.size()]
                                                               : static_cast<uint16_t>(1024 + byte(rng_) * 250 + byte(rng_));
        std::vector<uint8_t> p;
        // A second draw picks the payload: random bytes up to 1400, short junk up to 70, the magic
        // with junk after it, or a reply built under a default-constructed FlowKey with random
        // record bytes.
        switch (kind(rng_)) {
        case 0: p.resize(static_cast<size_t>(len(rng_))); break;
        case 1:
        case 2: p.resize(static_cast<size_t>(small(rng_))); break;
        case 3: p.assign(gc::kMetadataMagic, gc::kMetadataMagic + 8); p.resize(8 + static_cast<size_t>(small(rng_))); break;
        default: {
            std::vector<uint8_t> records = {0, static_cast<uint8_t>(byte(rng_) % 9), 0, static_cast<uint8_t>(small(rng_))};
            records.resize(records.size() + static_cast<size_t>(small(rng_)));
            for (auto& b : records)
                if (&b - records.data() >= 4)
                    b = static_cast<uint8_t>(byte(rng_));
            gc::FlowKey k;
            p = gc::buildReply(k, records);
            break;
        }
        }
        // The randomizing keeps the magic. In payloads of 40 bytes or more it also keeps the last
        // 32 bytes, the digest's size.
        for (size_t j = (p.size() >= 8 && gc::hasMagic(p.data(), p.size())) ? 8 : 0; j < p.size(); ++j)
            if (p.size() < 40 || j < p.size() - 32)
                p[j] = static_cast<uint8_t>(byte(rng_));
        sendToAgent(lastAgent_, port, p.data(), p.size());
        ++n_.flooded;
    }
    // The silence state from before the flood is restored.
    silent_ = wasSilent;
    std::cerr << "test_gateway: flooded " << addrText(lastAgent_) << " with " << opt_.floodCount
              << " malformed datagrams" << std::endl;
}

void Gateway::expire() {
    const auto cutoff = std::chrono::steady_clock::now() - std::chrono::seconds(kFlowIdleSeconds);
    // Keys are collected first because removeFlow erases entries, which cannot be done while
    // iterating the map.
    std::vector<uint64_t> old;
    for (const auto& [key, f] : flows_)
        if (f.lastSeen < cutoff)
            old.push_back(key);
    for (uint64_t k : old)
        removeFlow(k);
}

void Gateway::balance() {
    std::vector<std::pair<uint64_t, Flow*>> busy;
    for (auto& [key, f] : flows_) {
        // Only bytes carried since the last call count. bytesBalanced moves on for every flow,
        // busy or not.
        if (f.bytes > f.bytesBalanced)
            busy.emplace_back(f.bytes - f.bytesBalanced, &f);
        f.bytesBalanced = f.bytes;
    }
    std::sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint64_t> load(workers_.size(), 0);
    for (auto& [bytes, f] : busy) {
        // Greedy placement: each flow, busiest first, goes to the least loaded worker. Example
        // with two new flows of 900, 500 and 400 bytes: 900 goes to worker 0, then 500 and 400 go
        // to worker 1, giving loads of 900 each.
        const size_t least = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        // A flow stays where it is while that worker is as lightly loaded as any: moves are rare.
        size_t to = least;
        if (f->worker >= 0 && load[static_cast<size_t>(f->worker)] == load[least])
            to = static_cast<size_t>(f->worker);
        load[to] += bytes;
        // Steering is written only when the worker changes. If the kernel refuses, the flow keeps
        // its old worker, but its bytes have already been counted on the new one.
        if (static_cast<int>(to) != f->worker && steering_.steer(f->natPort, static_cast<unsigned>(to)))
            f->worker = static_cast<int>(to);
    }
}

void Gateway::printCounters() {
    std::cerr << "test_gateway: datagrams from agent " << n_.fromAgent << ", to agent " << n_.toAgent
              << ", packets to servers " << n_.toServers << ", from servers " << n_.fromServers << ", flows "
              << n_.flows << ", acks " << n_.acks << ", drops " << n_.drops << ", ICMP errors " << n_.icmpErrors
              << ", keep-alives " << n_.keepAlives << ", refused blocks " << n_.refusedBlocks << ", unknown "
              << n_.unknown << ", silenced " << n_.silenced << ", flooded " << n_.flooded << std::endl;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // A file that cannot be read gives an empty string.
    return in ? s.str() : std::string();
}

// The token the agent is configured with is base64 text; blocks carry the decoded bytes.
bool decodeBase64(std::string text, std::string& out) {
    // Trailing newlines and spaces, such as a file's final newline, are removed before the length
    // check.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty() || text.size() % 4 != 0)
        return false;
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so one byte is
    // subtracted for each trailing '='. Example: "QUI=" gives 3 - 1 = 2 bytes.
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
}

void usage() {
    std::cerr << "usage: test_gateway --key PRIVATE_KEY.pem --relay-addr ADDR [--relay-dev gwr0]\n"
                 "         [--listen ADDR] [--port 4500] [--token-file BASE64_FILE]\n"
                 "         [--drop-port PORT]... [--icmp-error-port PORT]... [--silent]\n"
                 "         [--flood-count N] [--workers N] [--offload] [--verbose]\n"
                 "A development tool: the secure gateway's side of the flow protocol, for tests.\n"
                 "SIGUSR1 silent, SIGUSR2 speak, SIGHUP flood the agent with malformed datagrams.\n";
}

bool parsePort(const char* text, uint16_t& port) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Only whole numbers from 1 to 65535 are accepted.
    if (end == text || *end != '\0' || v <= 0 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        uint16_t port = 0;
        if (a == "--key" && hasValue) opt.keyFile = argv[++i];
        else if (a == "--listen" && hasValue) opt.listenAddr = argv[++i];
        else if (a == "--port" && hasValue && parsePort(argv[i + 1], opt.port)) ++i;
        else if (a == "--relay-dev" && hasValue) opt.relayDev = argv[++i];
        else if (a == "--relay-addr" && hasValue) opt.relayAddr = argv[++i];
        else if (a == "--token-file" && hasValue) opt.tokenFile = argv[++i];
        else if (a == "--drop-port" && hasValue && parsePort(argv[i + 1], port)) opt.dropPorts.insert(port), ++i;
        else if (a == "--icmp-error-port" && hasValue && parsePort(argv[i + 1], port)) opt.icmpErrorPorts.insert(port), ++i;
        else if (a == "--flood-count" && hasValue) opt.floodCount = std::max(1, std::atoi(argv[++i]));
        else if (a == "--workers" && hasValue) opt.workers = std::clamp(std::atoi(argv[++i]), 1, 16);
        else if (a == "--offload") opt.offload = true;
        else if (a == "--silent") opt.silent = true;
        else if (a == "--verbose" || a == "-v") opt.verbose = true;
        else {
            usage();
            return 2;
        }
    }
    if (opt.keyFile.empty() || opt.relayAddr.empty()) {
        usage();
        return 2;
    }
    std::string token;
    // The token is read only when a token file was given; without one no token is checked.
    if (!opt.tokenFile.empty() && !decodeBase64(readFile(opt.tokenFile), token)) {
        std::cerr << "test_gateway: " << opt.tokenFile << " does not hold base64 text" << std::endl;
        return 2;
    }
    try {
        gc::KeyPair keys(readFile(opt.keyFile));
        // The key pair is moved into the gateway, since KeyPair cannot be copied.
        Gateway gateway(opt, std::move(keys), token);
        std::string why;
        if (!gateway.open(why)) {
            std::cerr << "test_gateway: " << why << std::endl;
            return 1;
        }
        return gateway.run();
    } catch (const std::exception& e) {
        std::cerr << "test_gateway: " << e.what() << std::endl;
        return 1;
    }
}
