/*
 * Keeps the NAT flow table of the tunnel: flows per protocol keyed by their four-tuple, a reverse
 * map from NAT port to flow, a shuffled pool of free NAT ports, a quarantine of released ports
 * that still keep their placeholder sockets, and a queue of closed TCP flows left to linger.
 * update creates a flow by taking a port held on the host by a bound UDP socket with a drop
 * filter, and key material from the key source or from random bytes. Per-packet calls look flows
 * up by tuple or NAT port, track TCP sequence, window and close state, and mark flows acknowledged
 * or dropped. The thread's timer releases lingering and idle flows and ends ripe quarantines;
 * getIdled and getResend hand out the flows due a keepalive or a re-sent block. Lookups and
 * updates take tableMutex, the helpers they call run inside it, and records leave the table only
 * as copies.
 */
#include "products/travo/flow_info.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("flowInfo", nullptr);

// Destination ports whose new flows get encrypt = false in update; the check uses only the
// destination port, never the source.
const std::set<int> noEncryptPorts = {22,  115, 443, 465,  563,  853,  989,  990,
                                      992, 993, 994, 995, 3389, 6513, 6514, 8443};

namespace {

constexpr u_char kProtoIcmp = 1;
constexpr u_char kProtoTcp = 6;
constexpr u_char kProtoUdp = 17;
// Sizes of the per-flow key and IV that update makes: 32 bytes for the AES-256 key, 16 for the
// counter block the stream starts from.
constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 16;
// TCP flags byte and ICMP identifier, counted from a 20-byte IPv4 header.
constexpr size_t kTcpFlagsOffset = 33;
// Worked offsets: 33 = 20 + 13, the flags byte of the TCP header; 24 = 20 + 4, the identifier
// after the ICMP type, code and checksum. Both assume no IP options.
constexpr size_t kIcmpIdOffset = 24;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// Sequence number a lies after b (modulo 2^32).
bool seqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Protocol names for log lines only; any protocol other than the three gets "N/A".
const char* protoName(u_char protocol) {
    switch (protocol) {
    case kProtoTcp: return "TCP";
    case kProtoUdp: return "UDP";
    case kProtoIcmp: return "ICMP";
    default: return "N/A";
    }
}

// Seed for the shuffle of the port pool: four bytes from /dev/urandom, or std::random_device when
// that read fails.
uint32_t randomSeed() {
    uint32_t seed = 0;
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (in.read(reinterpret_cast<char*>(&seed), sizeof(seed))) return seed;
    std::random_device device;
    return device();
}

// The byte at offset from the network-layer header, when the packet holds it.
const uint8_t* l3Byte(const IPacket& packet, size_t offset) {
    const uint8_t* l3 = packet.getL3HeaderStart();
    const uint8_t* head = packet.getRawPacket();
    if (l3 == nullptr || head == nullptr || l3 < head) return nullptr;
    const uint8_t* tail = head + packet.getSize();
    // The byte must lie strictly inside the packet: with 40 bytes from l3 to the end, offset 33
    // passes and offset 40 returns null. An l3 outside the raw buffer also returns null.
    if (l3 > tail || static_cast<size_t>(tail - l3) <= offset) return nullptr;
    return l3 + offset;
}

// A socket program that accepts nothing ("return 0"), loaded once and shared by every placeholder
// socket; -1 when the kernel refuses the load (no CAP_BPF or CAP_SYS_ADMIN, or a seccomp filter).
int sharedDropProgram() {
    // The static lambda runs once, on the first call from any thread; a refused load is cached as
    // -1 too, so it is neither retried nor logged again.
    static const int prog = [] {
        struct bpf_insn insns[2] = {};
        insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;  // r0 = 0
        insns[1].code = BPF_JMP | BPF_EXIT;
        static const char license[] = "GPL";
        // Zero-initialised so every attribute not set below is zero, as the bpf syscall expects of
        // fields it does not use.
        union bpf_attr attr {};
        attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
        attr.insns = reinterpret_cast<uint64_t>(insns);
        attr.insn_cnt = 2;
        attr.license = reinterpret_cast<uint64_t>(license);
        const int fd = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
        if (fd < 0) {
            const int err = errno;
            TLOG(logger, LL_INFO, "Placeholder sockets use a classic drop filter each (shared program refused : "
                                      << getErrnoString(err) << ")");
            return -1;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }();
    return prog;
}

} // namespace

// The kernel still finds the bound socket, so it answers no "port unreachable", but drops every
// datagram before it is queued or charged. The shared program costs a reference per socket; a
// classic filter of its own costs each socket a program the kernel compiles.
bool flowInfoThread::attachDropFilter(int fd) {
    const int prog = sharedDropProgram();
    // SO_ATTACH_BPF takes the program's descriptor; the socket keeps its own reference to the
    // loaded program.
    if (prog >= 0) return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof(prog)) == 0;
    // Classic fallback: "ret 0" keeps 0 bytes of each datagram, which drops it.
    static struct sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    struct sock_fprog program {};
    program.len = 1;
    program.filter = dropAll;
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

// True only when the shared program loaded; holdWithPreparedSocket uses it to decide whether a
// socket made on the spot gets a filter.
bool flowInfoThread::sharedDropFilter() { return sharedDropProgram() >= 0; }

namespace {

// Zeroes the bytes in place; the vector keeps its size. Used on key and IV before a record is
// erased or cleared.
void cleanse(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace

// Milliseconds on CLOCK_BOOTTIME, which keeps counting through suspend and ignores wall-clock
// changes: 5 s and 250,000,000 ns give 5250.
int64_t flowClockMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FlowTuple::FlowTuple(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport)
    : srcAddr(static_cast<unsigned>(src), 32), srcPort(sport), dstAddr(static_cast<unsigned>(dst), 32),
      dstPort(dport) {}

bool FlowTuple::operator==(const FlowTuple& other) const {
    return srcAddr == other.srcAddr && srcPort == other.srcPort && dstAddr == other.dstAddr &&
           dstPort == other.dstPort;
}

// XOR of the four fields: swapping source and destination gives the same hash, and an ICMP tuple,
// whose two ports are the same identifier, hashes by its addresses alone since id ^ id = 0.
// operator== still tells such tuples apart.
size_t FlowTupleHash::operator()(const FlowTuple& tuple) const {
    const uint32_t h = static_cast<uint32_t>(static_cast<unsigned>(tuple.srcAddr)) ^ tuple.srcPort ^
                       static_cast<uint32_t>(static_cast<unsigned>(tuple.dstAddr)) ^ tuple.dstPort;
    return static_cast<size_t>(h);
}

// Only one object holds the key material after a move: the source is wiped right after its key and
// IV are copied.
FlowKeyMaterial::FlowKeyMaterial(FlowKeyMaterial&& other) noexcept
    : key(other.key), iv(other.iv), wrapped(std::move(other.wrapped)) {
    other.wipe();
}

// The self-move check matters: without it the wipe would clear this object's own key.
FlowKeyMaterial& FlowKeyMaterial::operator=(FlowKeyMaterial&& other) noexcept {
    if (this != &other) {
        key = other.key;
        iv = other.iv;
        wrapped = std::move(other.wrapped);
        other.wipe();
    }
    return *this;
}

// Zeroes key and IV in place and drops the reference to the wrapped key.
void FlowKeyMaterial::wipe() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    wrapped.reset();
}

flowInfoThread::flowInfoThread() : flowInfoThread(FlowTableOptions()) {}

// Options left empty get defaults: the boot clock, RAND_bytes, and holding ports with prepared
// sockets. The prepared-socket store's disposer closes only descriptors above 0, since 0 means no
// socket and negative values are errors. readPortRange must run before fillPool, which builds the
// pool from the range.
flowInfoThread::flowInfoThread(const FlowTableOptions& options)
    : Thread("flowInfoThread"), clock_(options.clock), randomBytes_(options.randomBytes), holdPort_(options.holdPort),
      preparedSockets_(kPreparedSockets, [](int& fd) {
          if (fd > 0) ::close(fd);
          fd = 0;
      }) {
    if (!clock_) clock_ = flowClockMs;
    if (!holdPort_) {
        // Sockets are set up ahead of time while the thread runs; a new flow only binds one.
        holdPort_ = [this](const Ipv4Addr& addr, uint16_t port) { return holdWithPreparedSocket(addr, port); };
        // The maker reports failure when preparePlaceholder returned a negative errno, so only
        // real sockets enter the store.
        preparedSockets_.setMaker([](int& fd) {
            fd = preparePlaceholder();
            return fd > 0;
        });
    }
    // RAND_bytes returns 1 on success; update treats any other value as a failure.
    if (!randomBytes_) randomBytes_ = [](unsigned char* buf, int n) { return RAND_bytes(buf, n); };
    ioService = std::make_shared<T::Asio::io_service>();
    gcTimer = ioService->create_timer();
    readPortRange(options.portRangePath);
    fillPool();
    descriptorLimit_ = options.descriptorLimit;
    struct rlimit limit {};
    // A limit of 0 in the options means the soft RLIMIT_NOFILE; an infinite limit becomes
    // SIZE_MAX, so descriptorsShort never reports shortage.
    if (descriptorLimit_ == 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptorLimit_ = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

// Order matters: the thread stops first so no collection runs during the flush; flushFlows moves
// every flow's port and socket into the quarantine, and endQuarantine with all set then closes
// every socket. A failing stop is logged, not thrown out of the destructor.
flowInfoThread::~flowInfoThread() {
    try {
        stop();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "flowInfoThread stop failed : " << e.what());
    }
    flushFlows();
    std::lock_guard<Mutex> guard(tableMutex);
    endQuarantine(0, true);
}

// Exactly two integers separated by whitespace, nothing after them, each 1 to 65535 and first
// below last: "32768\t60999\n" passes, "5 5" and "1 2 3" fail. On failure first and last are left
// untouched.
bool flowInfoThread::parsePortRange(const std::string& text, uint16_t& first, uint16_t& last) {
    std::istringstream in(text);
    long a = 0;
    long b = 0;
    if (!(in >> a >> b)) return false;
    std::string rest;
    if (in >> rest) return false;
    if (a < 1 || b < 1 || a > 65535 || b > 65535 || a >= b) return false;
    first = static_cast<uint16_t>(a);
    last = static_cast<uint16_t>(b);
    return true;
}

// When the file is missing or malformed the range stays as it was. The logged text is cut to 64
// characters and control or non-ASCII bytes become spaces, so the log line stays on one line.
void flowInfoThread::readPortRange(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        const int err = errno;
        TLOG(logger, LL_ERROR, "Could not read " << path << " : " << getErrnoString(err));
    } else {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint16_t first = 0;
        uint16_t last = 0;
        if (parsePortRange(text, first, last)) {
            portRangeFirst = first;
            portRangeLast = last;
        } else {
            if (text.size() > 64) text.resize(64);
            std::replace_if(text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7e; }, ' ');
            TLOG(logger, LL_ERROR, "Invalid port range in " << path << " : \"" << text << "\"");
        }
    }
    TLOG(logger, LL_ERROR, "UDP Dynamic Ports : " << portRangeFirst << "-" << portRangeLast);
}

// The range 32768-60999 yields 28231 ports, 32768 to 60998. The uint32_t counter cannot wrap at
// 65535. The shuffle hands ports out in a random order rather than ascending.
void flowInfoThread::fillPool() {
    // The last port of the range is left out.
    for (uint32_t p = portRangeFirst; p < portRangeLast; ++p) unusedPorts.push_back(static_cast<uint16_t>(p));
    std::mt19937 generator(randomSeed());
    std::shuffle(unusedPorts.begin(), unusedPorts.end(), generator);
}

int64_t flowInfoThread::now() const { return clock_(); }

// The wait is bounded at 5 seconds and start returns true even when it runs out.
bool flowInfoThread::start() {
    TLOG(logger, LL_INFO, "flowInfoThread::start");
    Thread::start();
    preparedSockets_.start();
    // Returns with the body under way, so isRunning() holds for the owner's later stop.
    struct timeval timeout {5, 0};
    started.wait(&timeout);
    return true;
}

// requestStop comes first so run()'s loop does not re-enter; cancelling the timer makes its
// callback run once with an error, which still collects once; stopping the io_service makes run()
// return.
void flowInfoThread::stop() {
    requestStop();
    preparedSockets_.stop();
    gcTimer->cancel();
    ioService->stop();
    // A stop from the collection thread itself cannot join; the body returns on its own.
    if (!isSelf()) Thread::wait();
}

bool flowInfoThread::running() { return Thread::running.load() == 1; }

// reset lets the io_service run again after an earlier stop. One collection runs at once, then
// every kCollectPeriodMs. Without the work object run() would return whenever no handler is
// pending and the loop would spin.
void* flowInfoThread::run() {
    ioService->reset();
    flowInfoGCCheckFlows();
    // Keeps run() in the loop until stop(), also between a cancel and the stop.
    std::unique_ptr<T::Asio::work_base> work = ioService->create_work();
    gcTimer->expires_from_now(std::chrono::milliseconds(kCollectPeriodMs));
    gcTimer->async_wait([this](const std::error_code& ec) { flowInfoGCTimeoutCallback(ec); });
    while (!isStopRequested()) ioService->run();
    return nullptr;
}

// Re-arming before the collection keeps the period measured from this expiry; a cancelled wait is
// not re-armed but still runs a last collection.
void flowInfoThread::flowInfoGCTimeoutCallback(const std::error_code& ec) {
    if (!ec) {
        gcTimer->expires_from_now(std::chrono::milliseconds(kCollectPeriodMs));
        gcTimer->async_wait([this](const std::error_code& e) { flowInfoGCTimeoutCallback(e); });
    } else {
        TLOG(logger, LL_INFO, "GC timer cancelled : " << ec.message());
    }
    flowInfoGCCheckFlows();
}

// Unlike flowInfoMap[protocol] in update, this never creates an empty table.
flowInfoThread::FlowTable* flowInfoThread::findTable(u_char protocol) {
    auto it = flowInfoMap.find(protocol);
    return it == flowInfoMap.end() ? nullptr : &it->second;
}

// The pointer is into the table and is used by callers only while they hold tableMutex.
FlowInfo* flowInfoThread::findFlow(u_char protocol, const FlowTuple& key) {
    FlowTable* table = findTable(protocol);
    if (table == nullptr) return nullptr;
    auto it = table->find(key);
    return it == table->end() ? nullptr : &it->second;
}

// With quarantine the port and its socket wait together in quarantine_ stamped with now(); without
// it the socket is closed and the port goes back to the pool at once. The reverse entry is erased
// and key and IV wiped before the record goes; the next iterator is returned so the collection
// loop can go on.
flowInfoThread::FlowTable::iterator flowInfoThread::releaseLocked(FlowTable& table, FlowTable::iterator it,
                                                                  bool quarantine) {
    FlowInfo& info = it->second;
    if (quarantine) {
        quarantine_.push_back(QuarantinedPort{info.natPort, info.udpSocket, now()});
    } else {
        if (info.udpSocket != 0) ::close(info.udpSocket);
        addfreePort(info.natPort);
    }
    info.udpSocket = 0;
    snatInfoMap.erase(info.natPort);
    cleanse(info.symmetricKey);
    cleanse(info.symmetricIV);
    return table.erase(it);
}

void flowInfoThread::logTupleOp(const char* prefix, u_char protocol, uint16_t sport, uint16_t dport,
                                const Ipv4Addr& dst) {
    TLOG(logger, LL_DEBUG,
         prefix << protoName(protocol) << "   sport : " << sport << " dport : " << dport << " dstAddr : " << dst);
}

// quarantine_ is in release order, as every entry is pushed with the current time, so the loop
// stops at the first port too young: a port released at 1000 ends at 1000 + kPortQuarantineMs or
// later. all ends every entry regardless of age.
void flowInfoThread::endQuarantine(int64_t t, bool all) {
    size_t ended = 0;
    while (!quarantine_.empty() && (all || t - quarantine_.front().releasedAt >= kPortQuarantineMs)) {
        const QuarantinedPort& q = quarantine_.front();
        if (q.fd > 0) ::close(q.fd);
        addfreePort(q.port);
        quarantine_.pop_front();
        ++ended;
    }
    if (ended > 0) TLOG(logger, LL_DEBUG, "NAT ports back in the pool after their quarantine : " << ended);
}

// One descriptor is counted per live NAT entry and per quarantined port: with a limit of 1024, 900
// flows and 100 quarantined ports, it reports shortage once kDescriptorReserve is 24 or more.
bool flowInfoThread::descriptorsShort() const {
    return snatInfoMap.size() + quarantine_.size() + kDescriptorReserve >= descriptorLimit_;
}

// Takes the oldest quarantined port whatever its age, so it returns 0 only when the quarantine is
// empty. The warning is rate-limited, with the count of ones held back. A socket not bound to
// natAddr (also when getsockname fails) is closed and fd stays 0, so the caller binds the port
// anew.
uint16_t flowInfoThread::reclaimQuarantined(const Ipv4Addr& natAddr, int& fd, const char* reason) {
    fd = 0;
    if (quarantine_.empty()) return 0;
    const QuarantinedPort q = quarantine_.front();
    quarantine_.pop_front();
    uint64_t held = 0;
    if (reclaimLog_.admit(now(), held)) {
        TLOG(logger, LL_WARN, reason << ": taking back port " << q.port << " released " << now() - q.releasedAt
                                     << " ms ago (" << held << " more taken back, not logged)");
    }
    if (q.fd > 0) {
        struct sockaddr_in bound {};
        socklen_t len = sizeof(bound);
        // The placeholder keeps holding the port for the new flow when the address is the same.
        if (::getsockname(q.fd, reinterpret_cast<struct sockaddr*>(&bound), &len) == 0 &&
            bound.sin_family == AF_INET && bound.sin_addr.s_addr == static_cast<unsigned>(natAddr)) {
            fd = q.fd;
            return q.port;
        }
        ::close(q.fd);
    }
    return q.port;
}

// Ripe quarantined ports are returned to the back of the pool first. A port still owned by a flow
// is popped and not put back here. 0 means the pool is empty; it is never a pool port, as the
// range starts at 1 or above.
uint16_t flowInfoThread::getPort() {
    endQuarantine(now(), false);
    while (!unusedPorts.empty()) {
        const uint16_t port = unusedPorts.front();
        unusedPorts.pop_front();
        TLOG(logger, LL_DEBUG, "number of unusedPorts: " << unusedPorts.size());
        // A port still owned by a flow comes back when that flow is released.
        if (snatInfoMap.find(port) == snatInfoMap.end()) return port;
    }
    return 0;
}

void flowInfoThread::addfreePort(uint16_t port) { unusedPorts.push_back(port); }

// Returns a descriptor above 0 or a negative errno. Failures of the socket options are logged but
// do not fail the socket. SO_RCVBUF of 1 is raised by the kernel to its own minimum, keeping the
// queue as small as the kernel allows.
int flowInfoThread::preparePlaceholder(bool filter) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -errno;
    if (fd == 0) {
        // 0 means "no socket" in a record.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        ::close(fd);
        if (moved < 0) return -err;
        fd = moved;
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof(one)) != 0) {
        const int err = errno;
        TLOG(logger, LL_ERROR, "UDP Socket could not set SO_RCVBUF : " << getErrnoString(err));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        const int err = errno;
        TLOG(logger, LL_ERROR, "UDP Socket could not set SO_REUSEPORT : " << getErrnoString(err));
    }
    // Before the bind: the socket only holds the port, nothing that arrives is ever queued on it.
    if (filter && !attachDropFilter(fd)) {
        const int err = errno;
        TLOG(logger, LL_ERROR, "UDP Socket could not attach its drop filter : " << getErrnoString(err));
    }
    return fd;
}

// Closes fd when the bind fails, so callers never close it themselves; the result is the
// descriptor or a negative errno such as -EADDRINUSE.
int flowInfoThread::bindPlaceholder(int fd, const Ipv4Addr& natAddr, uint16_t natPort) {
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = static_cast<unsigned>(natAddr);
    addr.sin_port = htons(natPort);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Makes and binds a filtered socket on the spot, with no prepared store involved.
int flowInfoThread::openHostSocket(const Ipv4Addr& natAddr, uint16_t natPort) {
    const int fd = preparePlaceholder();
    return fd < 0 ? fd : bindPlaceholder(fd, natAddr, natPort);
}

int flowInfoThread::holdWithPreparedSocket(const Ipv4Addr& natAddr, uint16_t natPort) {
    int fd = 0;
    // A prepared socket already has its options and filter; only the bind is left for the new
    // flow.
    if (preparedSockets_.take(fd)) return bindPlaceholder(fd, natAddr, natPort);
    // Run dry while the thread refills it: without the shared program a filter of the socket's own
    // would cost this flow several RSA operations, so the small receive buffer alone has to do.
    const bool filter = sharedDropFilter() || !preparedSockets_.running();
    fd = preparePlaceholder(filter);
    return fd < 0 ? fd : bindPlaceholder(fd, natAddr, natPort);
}

size_t flowInfoThread::preparedSockets() { return preparedSockets_.size(); }

// Rate-limited through holdErrorLog_; an admitted line carries the number of failures held back
// since the last one.
void flowInfoThread::logHoldFailure(const std::string& text) {
    uint64_t held = 0;
    if (!holdErrorLog_.admit(now(), held)) return;
    TLOG(logger, LL_ERROR, text << heldBackNote(held, "failures"));
}

// Up to kHoldAttempts tries. Each takes a pool port, or the oldest quarantined one when the pool
// is empty or descriptors are short, and holds it via holdPort_. Example: empty pool, quarantine
// head 40000 with a socket bound to natAddr gives port 40000 and that socket, with no bind. EMFILE
// or ENFILE switches later tries to reclaiming; EADDRINUSE moves to the next port; any other error
// drops the flow. 0 means no port, and fd is then left unset.
uint16_t flowInfoThread::takeHeldPort(const Ipv4Addr& natAddr, int& fd, const FlowTuple& key, u_char protocol) {
    bool outOfDescriptors = false;
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        // Rather than refuse the flow, the port released longest ago serves it, with its socket,
        // when the pool is empty or the descriptors are all taken.
        const bool reclaim = !quarantine_.empty() && (outOfDescriptors || descriptorsShort());
        uint16_t port = reclaim ? 0 : getPort();
        if (port == 0) {
            int kept = 0;
            port = reclaimQuarantined(natAddr, kept, reclaim ? "Short of descriptors" : "No free NAT port");
            if (port == 0) {
                TLOG(logger, LL_ERROR,
                     "No free NAT port for flow : " << protoName(protocol) << "   src " << key.srcAddr << ":"
                                                    << key.srcPort << " dst " << key.dstAddr << ":" << key.dstPort);
                return 0;
            }
            if (kept > 0) {
                fd = kept;
                return port;
            }
        }
        const int held = holdPort_(natAddr, port);
        if (held >= 0) {
            fd = held;
            return port;
        }
        // Back of the pool: it is tried again, with a bind, only after every other port.
        addfreePort(port);
        if ((-held == EMFILE || -held == ENFILE) && !quarantine_.empty()) {
            outOfDescriptors = true;
            continue;
        }
        if (-held != EADDRINUSE) {
            logHoldFailure("Could not hold NAT port " + std::to_string(port) + " for a new flow, dropping it : " +
                           getErrnoString(-held));
            return 0;
        }
        TLOG(logger, LL_DEBUG, "NAT port " << port << " is held by another program, taking another");
    }
    std::ostringstream flowText;
    flowText << protoName(protocol) << "   src " << key.srcAddr << ":" << key.srcPort << " dst " << key.dstAddr << ":"
             << key.dstPort;
    logHoldFailure("No NAT port could be held in " + std::to_string(kHoldAttempts) +
                   " attempts, dropping flow : " + flowText.str());
    return 0;
}

// Under the lock: due lingering flows are released, then an existing flow is returned as a copy
// taken before its lastPacketTime is refreshed. A miss with lookupOnly returns a default record
// and creates nothing. Otherwise a port is held, the reverse entry and record are made, and key
// material comes from the key source or from randomBytes_. Throws T::Exception when key or IV
// cannot be made, after undoing everything.
FlowInfo flowInfoThread::update(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport,
                                Ipv4Addr natAddr, bool lookupOnly) {
    std::lock_guard<Mutex> guard(tableMutex);
    if (!lingering_.empty()) releaseLingeringLocked(now());
    FlowInfo result;
    const FlowTuple key(src, sport, dst, dport);
    FlowTable& table = flowInfoMap[protocol];

    auto found = table.find(key);
    if (found != table.end()) {
        result = found->second;
        found->second.lastPacketTime = now();
        return result;
    }
    if (lookupOnly) return result;

    // The flow may only use a port it holds on the host.
    int heldFd = 0;
    const uint16_t natPort = takeHeldPort(natAddr, heldFd, key, protocol);
    if (natPort == 0) return result;
    // The reverse entry exists before the record, and releaseLocked in the failure path removes
    // both.
    snatInfoMap[natPort] = SnatEntry{protocol, key};

    // operator[] default-constructs the record; every field used later is set below.
    FlowInfo& info = table[key];
    info.acked = false;
    info.encrypt = true;
    info.dropped = false;
    info.protocol = protocol;
    info.dstAddr = key.dstAddr;
    info.dstPort = dport;
    info.srcAddr = key.srcAddr;
    info.srcPort = sport;
    info.natPort = natPort;
    // The key is always 32 bytes; the IV comes from the pool at its own size or is made at 16
    // bytes below.
    info.symmetricKey.resize(kKeySize);
    info.lastKeepaliveTime = now();
    info.udpSocket = 0;

    const char* failure = nullptr;
    FlowKeyMaterial pooled;
    if (keySource_ && keySource_(pooled)) {
        std::memcpy(info.symmetricKey.data(), pooled.key.data(), kKeySize);
        info.symmetricIV.assign(pooled.iv.begin(), pooled.iv.end());
        info.wrappedKey = std::move(pooled.wrapped);
    } else if (randomBytes_(info.symmetricKey.data(), static_cast<int>(kKeySize)) != 1) {
        failure = "Could not create symmetric Key for flow.";
    } else {
        info.symmetricIV.resize(kIvSize);
        if (randomBytes_(info.symmetricIV.data(), static_cast<int>(kIvSize)) != 1)
            failure = "Could not create symmetric IV for flow.";
    }
    if (failure != nullptr) {
        TLOG(logger, LL_ERROR, failure);
        // Nothing of a flow without key material stays behind: record, reverse entry and port.
        releaseLocked(table, table.find(key), false);
        if (heldFd > 0) ::close(heldFd);
        T_THROW(T::Exception, std::string(failure));
    }

    // Flows to these ports are carried without payload encryption.
    if (noEncryptPorts.count(dport) != 0) info.encrypt = false;
    TLOG(logger, LL_DEBUG, "Adding DNAT port info : " << key.dstAddr << ":" << dport << " on  " << key.srcAddr << ":"
                                                      << sport);
    TLOG(logger, LL_DEBUG, "Adding SNAT port info : " << natPort << ":" << sport);
    TLOG(logger, LL_DEBUG, "NAT Info snatInfoMap size : " << snatInfoMap.size());
    // An ICMP flow is announced by a block of its own as a UDP flow is, and re-sent alike.
    if (protocol == kProtoUdp || protocol == kProtoIcmp) info.metaSentTime = now();

    // The copy is taken before the socket is stored, so the caller's record has udpSocket 0 while
    // the table keeps ownership of the socket.
    result = info;
    info.udpSocket = heldFd;
    info.lastPacketTime = now();
    return result;
}

// A miss returns a default-constructed record; nothing is created.
FlowInfo flowInfoThread::get(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info get : ", protocol, sport, dport, dst);
    const FlowInfo* info = findFlow(protocol, FlowTuple(src, sport, dst, dport));
    return info != nullptr ? *info : FlowInfo();
}

// Same result as find by NAT port, without refreshing the flow's time.
FlowInfo flowInfoThread::get(uint16_t natPort) {
    FlowInfo result;
    find(natPort, result);
    return result;
}

// A dropped flow is not refreshed, so the collection releases it once it has been idle long
// enough.
bool flowInfoThread::find(u_char protocol, const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
                          FlowInfo& out, bool refresh) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info find : ", protocol, sport, dport, dst);
    if (!lingering_.empty()) releaseLingeringLocked(now());
    FlowInfo* info = findFlow(protocol, FlowTuple(src, sport, dst, dport));
    if (info == nullptr) return false;
    out = *info;
    if (refresh && !info->dropped) info->lastPacketTime = now();
    return true;
}

// The record must carry this NAT port too, or the lookup fails; a hit with refresh renews
// lastPacketTime.
bool flowInfoThread::find(uint16_t natPort, FlowInfo& out, bool refresh) {
    // The level is asked once: this runs for every packet from the gateway.
    const bool debug = logger.getLogLevel() >= LL_DEBUG;
    std::lock_guard<Mutex> guard(tableMutex);
    if (debug) TLOG(logger, LL_DEBUG, "Flow Info get dport : " << natPort);
    if (!lingering_.empty()) releaseLingeringLocked(now());
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end()) return false;
    if (debug) TLOG(logger, LL_DEBUG, "Flow Info get snatInfoMap size : " << snatInfoMap.size());
    FlowInfo* info = findFlow(entry->second.protocol, entry->second.tuple);
    if (info == nullptr || info->natPort != natPort) return false;
    if (refresh) info->lastPacketTime = now();
    if (debug)
        TLOG(logger, LL_DEBUG, "Flow Info get src " << info->srcAddr << ":" << info->srcPort << " / dst "
                                                    << info->dstAddr << ":" << info->dstPort);
    out = *info;
    return true;
}

// Only reports presence; no record is created or refreshed.
bool flowInfoThread::flowExists(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info flowExists : ", protocol, sport, dport, dst);
    return findFlow(protocol, FlowTuple(src, sport, dst, dport)) != nullptr;
}

// Replaced under the lock so update never sees a half-assigned source.
void flowInfoThread::setKeySource(FlowKeySource source) {
    std::lock_guard<Mutex> guard(tableMutex);
    keySource_ = std::move(source);
}

// Stores the wrapped key only on the same flow still unacknowledged: same tuple and NAT port, and
// the same key compared in constant time with CRYPTO_memcmp. A flow released and recreated with
// the same tuple has a new key and is refused.
bool flowInfoThread::keepWrappedKey(const FlowInfo& flow, std::shared_ptr<const WrappedFlowKey> wrapped) {
    std::lock_guard<Mutex> guard(tableMutex);
    FlowInfo* info = findFlow(static_cast<u_char>(flow.protocol),
                              FlowTuple(flow.srcAddr, flow.srcPort, flow.dstAddr, flow.dstPort));
    if (info == nullptr || info->natPort != flow.natPort || info->acked ||
        info->symmetricKey.size() != flow.symmetricKey.size() ||
        CRYPTO_memcmp(info->symmetricKey.data(), flow.symmetricKey.data(), flow.symmetricKey.size()) != 0)
        return false;
    info->wrappedKey = std::move(wrapped);
    return true;
}

// Kept only while the flow is unacknowledged; ackFlow hands it out or drops it.
bool flowInfoThread::keepFirstDatagram(uint16_t natPort, std::shared_ptr<const std::vector<uint8_t>> frame) {
    std::lock_guard<Mutex> guard(tableMutex);
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end()) return false;
    FlowInfo* info = findFlow(entry->second.protocol, entry->second.tuple);
    if (info == nullptr || info->natPort != natPort || info->acked) return false;
    info->firstDatagram = std::move(frame);
    return true;
}

// TCP counts any segment with SYN set, the SYN-ACK included; UDP counts when no flow has the tuple
// yet. ICMP uses the identifier as both ports, as its flows are keyed: bytes 0x12 0x34 give
// identifier 0x1234. Packets of other protocols, or too short to hold the bytes read, are never
// first.
bool flowInfoThread::firstPacket(std::shared_ptr<IPacket> packet) {
    if (!packet) return false;
    const uint8_t* srcBytes = packet->getSrcV4Addr();
    const uint8_t* dstBytes = packet->getDstV4Addr();
    if (srcBytes == nullptr || dstBytes == nullptr || packet->getIPv4Header() == nullptr) return false;
    const Ipv4Addr src(srcBytes, 4, 32);
    const Ipv4Addr dst(dstBytes, 4, 32);
    const u_char protocol = packet->getProtocol();

    if (protocol == kProtoTcp || protocol == kProtoUdp) {
        const uint16_t sport = packet->getSrcPort();
        const uint16_t dport = packet->getDstPort();
        bool first = false;
        if (protocol == kProtoTcp) {
            const uint8_t* flags = l3Byte(*packet, kTcpFlagsOffset);
            first = flags != nullptr && (*flags & kTcpSyn) != 0;
        } else {
            first = !flowExists(protocol, src, sport, dst, dport);
        }
        if (first)
            TLOG(logger, LL_INFO, "Flow Info firstPacket found : " << protoName(protocol) << "   src " << src << ":"
                                                                   << sport << " dst " << dst << ":" << dport);
        return first;
    }
    if (protocol == kProtoIcmp) {
        const uint8_t* hi = l3Byte(*packet, kIcmpIdOffset);
        const uint8_t* lo = l3Byte(*packet, kIcmpIdOffset + 1);
        if (hi == nullptr || lo == nullptr) return false;
        const uint16_t id = static_cast<uint16_t>((*hi << 8) | *lo);
        const bool first = !flowExists(protocol, src, id, dst, id);
        if (first) TLOG(logger, LL_INFO, "Flow Info firstPacket found : ICMP  ID : " << id << " dstAddr : " << dst);
        return first;
    }
    return false;
}

// Acknowledges without taking the stored first datagram.
bool flowInfoThread::ackFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport) {
    std::shared_ptr<const std::vector<uint8_t>> firstDatagram;
    return ackFlow(protocol, src, sport, dst, dport, firstDatagram);
}

// The stored datagram is handed out only on the first ack of a flow whose block was re-sent
// (getResend sets metaResent); a repeated ack gets nothing. The datagram and wrapped key are
// dropped either way, and false means no flow with the tuple.
bool flowInfoThread::ackFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport,
                             std::shared_ptr<const std::vector<uint8_t>>& firstDatagram) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info ackFlow : ", protocol, sport, dport, dst);
    FlowInfo* info = findFlow(protocol, FlowTuple(src, sport, dst, dport));
    if (info == nullptr) return false;
    if (!info->acked && info->metaResent) firstDatagram = info->firstDatagram;
    info->firstDatagram.reset();
    info->acked = true;
    // Acknowledged: the block is not re-sent any more; a late repeated SYN wraps anew.
    info->wrappedKey.reset();
    return true;
}

// Only marks the flow: it is no longer refreshed by find, nor given keepalives or re-sent blocks,
// and the collection releases it once idle.
bool flowInfoThread::dropFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info dropFlow : ", protocol, sport, dport, dst);
    FlowInfo* info = findFlow(protocol, FlowTuple(src, sport, dst, dport));
    if (info == nullptr) return false;
    info->dropped = true;
    return true;
}

// Values above TCP_REMOTE_ACK are refused. The four steps are kept across calls; true once all
// four have been seen, on this call and every later one.
bool flowInfoThread::updateTCPState(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport,
                                    TCP_STATE_FLAGS flag) {
    std::lock_guard<Mutex> guard(tableMutex);
    if (static_cast<uint32_t>(flag) > TCP_REMOTE_ACK) return false;
    FlowInfo* info = findFlow(protocol, FlowTuple(src, sport, dst, dport));
    if (info == nullptr) return false;
    info->tcpClosing = true;
    switch (flag) {
    case TCP_LOCAL_FIN: info->finSentLocal = true; break;
    case TCP_LOCAL_ACK: info->ackSentLocal = true; break;
    case TCP_REMOTE_FIN: info->finReceived = true; break;
    case TCP_REMOTE_ACK: info->ackReceived = true; break;
    }
    return info->finSentLocal && info->ackSentLocal && info->finReceived && info->ackReceived;
}

// Releases through the quarantine, so the port is not reused while the gateway may still send to
// it.
void flowInfoThread::deleteFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport) {
    std::lock_guard<Mutex> guard(tableMutex);
    logTupleOp("Flow Info deleteFlow : ", protocol, sport, dport, dst);
    FlowTable* table = findTable(protocol);
    if (table == nullptr) return;
    auto it = table->find(FlowTuple(src, sport, dst, dport));
    if (it != table->end()) releaseLocked(*table, it);
}

// The record must still carry this NAT port; otherwise nothing is released.
void flowInfoThread::deleteFlow(uint16_t natPort) {
    std::lock_guard<Mutex> guard(tableMutex);
    TLOG(logger, LL_DEBUG, "Flow Info delete dport : " << natPort);
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end()) return;
    FlowTable* table = findTable(entry->second.protocol);
    if (table == nullptr) return;
    auto it = table->find(entry->second.tuple);
    if (it != table->end() && it->second.natPort == natPort) releaseLocked(*table, it);
}

void flowInfoThread::touch(uint16_t natPort) {
    std::lock_guard<Mutex> guard(tableMutex);
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end()) return;
    FlowInfo* info = findFlow(entry->second.protocol, entry->second.tuple);
    if (info != nullptr && info->natPort == natPort) info->lastPacketTime = now();
}

// A SYN without ACK records the program's ISN and window scale; a SYN's window is stored as is.
// Later windows are shifted by the local scale, capped at 14, only when both sides offered
// scaling: window 1000 with scale 7 gives 128000. remoteNextSeq only moves forward, modulo 2^32.
void flowInfoThread::trackLocalTcp(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
                                   const TcpSegmentView& seg) {
    std::lock_guard<Mutex> guard(tableMutex);
    FlowInfo* info = findFlow(kProtoTcp, FlowTuple(src, sport, dst, dport));
    if (info == nullptr) return;
    if ((seg.flags & kTcpSyn) != 0) {
        // A SYN's window is never scaled.
        if ((seg.flags & kTcpAck) == 0) {
            info->localIsn = seg.seq;
            info->localWscale = seg.wscale;
        }
        info->localWindow = seg.window;
        return;
    }
    const bool scaled = info->localWscale >= 0 && info->remoteWscale;
    info->localWindow = static_cast<uint32_t>(seg.window) << (scaled ? std::min<int>(info->localWscale, 14) : 0);
    // What the program acknowledges it has received in order.
    if ((seg.flags & kTcpAck) != 0 && info->remoteSynSeen && seqAfter(seg.ack, info->remoteNextSeq))
        info->remoteNextSeq = seg.ack;
}

// Unknown or non-TCP ports give TCP_RESET_ACCEPTED. A reset whose sequence is remoteNextSeq is
// accepted, one within the local window ahead is in-window, any other is outside: with next 1000
// and window 500, 1000 is accepted, 1200 in-window, 1600 outside, and 900 outside, as 900 - 1000
// wraps to a huge value.
TcpResetCheck flowInfoThread::trackRemoteTcp(uint16_t natPort, const TcpSegmentView& seg) {
    std::lock_guard<Mutex> guard(tableMutex);
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end() || entry->second.protocol != kProtoTcp) return TCP_RESET_ACCEPTED;
    FlowInfo* info = findFlow(kProtoTcp, entry->second.tuple);
    if (info == nullptr || info->natPort != natPort) return TCP_RESET_ACCEPTED;
    const bool ack = (seg.flags & kTcpAck) != 0;
    if ((seg.flags & kTcpRst) != 0) {
        // Before the remote SYN only a reset that acknowledges the program's SYN counts.
        if (!info->remoteSynSeen) return ack && seg.ack == info->localIsn + 1 ? TCP_RESET_ACCEPTED : TCP_RESET_OUTSIDE;
        if (seg.seq == info->remoteNextSeq) return TCP_RESET_ACCEPTED;
        return seg.seq - info->remoteNextSeq < std::max<uint32_t>(info->localWindow, 1) ? TCP_RESET_IN_WINDOW
                                                                                       : TCP_RESET_OUTSIDE;
    }
    const uint32_t fin = (seg.flags & kTcpFin) != 0 ? 1 : 0;
    if ((seg.flags & kTcpSyn) != 0) {
        // The first SYN-ACK that acknowledges the program's SYN starts the remote sequence.
        if (!info->remoteSynSeen && ack && seg.ack == info->localIsn + 1) {
            info->remoteSynSeen = true;
            // SYN and FIN each take one sequence number: a SYN-ACK at 5000 with no data sets the
            // next expected number to 5001.
            info->remoteNextSeq = seg.seq + 1 + seg.dataLen + fin;
            // A negative wscale means the SYN-ACK carried no window scale option.
            info->remoteWscale = seg.wscale >= 0;
        }
        return TCP_RESET_ACCEPTED;
    }
    // In-order data moves the expected sequence number on; a segment beyond a gap does not.
    const uint32_t end = seg.seq + seg.dataLen + fin;
    // With next 1000, a segment from 900 to 1100 moves it to 1100; one starting at 1200 leaves it.
    if (info->remoteSynSeen && !seqAfter(seg.seq, info->remoteNextSeq) && seqAfter(end, info->remoteNextSeq))
        info->remoteNextSeq = end;
    return TCP_RESET_ACCEPTED;
}

// local is true for segments from the program, false for those from the gateway. A FIN's sequence
// number is seq + dataLen. An ACK above the other side's FIN number completes that side: a remote
// FIN at 3000 is acknowledged by a local ACK of 3001. Once all four are set the flow lingers until
// now + kLingerMs; true is returned only on that step.
bool flowInfoThread::closeStepLocked(FlowInfo& info, const TcpSegmentView& seg, bool local) {
    // A closed flow only lingers: its retransmissions change nothing.
    if (info.lingerUntil != 0) return false;
    bool& finSeen = local ? info.finSentLocal : info.finReceived;
    uint32_t& finSeq = local ? info.localFinSeq : info.remoteFinSeq;
    if ((seg.flags & kTcpFin) != 0 && !finSeen) {
        finSeen = true;
        finSeq = seg.seq + seg.dataLen;
        info.tcpClosing = true;
    }
    // Completes the other side's close only when it acknowledges that side's FIN.
    const bool otherFin = local ? info.finReceived : info.finSentLocal;
    const uint32_t otherFinSeq = local ? info.remoteFinSeq : info.localFinSeq;
    if ((seg.flags & kTcpAck) != 0 && otherFin && seqAfter(seg.ack, otherFinSeq))
        (local ? info.ackSentLocal : info.ackReceived) = true;
    if (!(info.finSentLocal && info.ackSentLocal && info.finReceived && info.ackReceived)) return false;
    info.lingerUntil = now() + kLingerMs;
    lingering_.emplace_back(info.lingerUntil, info.natPort);
    return true;
}

// False when no flow has the tuple or this segment does not complete the close.
bool flowInfoThread::closeLocalTcp(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
                                   const TcpSegmentView& seg) {
    std::lock_guard<Mutex> guard(tableMutex);
    FlowInfo* info = findFlow(kProtoTcp, FlowTuple(src, sport, dst, dport));
    return info != nullptr && closeStepLocked(*info, seg, true);
}

// False for unknown or non-TCP ports and for records that no longer carry this port.
bool flowInfoThread::closeRemoteTcp(uint16_t natPort, const TcpSegmentView& seg) {
    std::lock_guard<Mutex> guard(tableMutex);
    auto entry = snatInfoMap.find(natPort);
    if (entry == snatInfoMap.end() || entry->second.protocol != kProtoTcp) return false;
    FlowInfo* info = findFlow(kProtoTcp, entry->second.tuple);
    return info != nullptr && info->natPort == natPort && closeStepLocked(*info, seg, false);
}

// lingering_ is in expiry order, each entry pushed with now() + kLingerMs. Stale entries are
// skipped: a flow already released, or a port now owned by another flow, whose lingerUntil does
// not match.
void flowInfoThread::releaseLingeringLocked(int64_t t) {
    while (!lingering_.empty() && lingering_.front().first <= t) {
        const auto [until, natPort] = lingering_.front();
        lingering_.pop_front();
        auto entry = snatInfoMap.find(natPort);
        if (entry == snatInfoMap.end()) continue;
        FlowTable* table = findTable(entry->second.protocol);
        if (table == nullptr) continue;
        auto it = table->find(entry->second.tuple);
        if (it == table->end() || it->second.natPort != natPort || it->second.lingerUntil != until) continue;
        const FlowInfo& info = it->second;
        TLOG(logger, LL_INFO, "Releasing closed TCP Flow info : " << info.dstAddr << ":" << info.dstPort
                                                                  << " on port : " << info.srcPort
                                                                  << " and NAT port : " << natPort);
        releaseLocked(*table, it);
    }
}

// ICMP and dropped flows are skipped. A flow is due when both its last packet and its last
// keepalive are kKeepaliveMs or more ago; stamping lastKeepaliveTime makes the next one due
// kKeepaliveMs later. The caller gets copies.
void flowInfoThread::getIdled(std::vector<FlowInfo>& out) {
    std::lock_guard<Mutex> guard(tableMutex);
    const int64_t t = now();
    releaseLingeringLocked(t);
    for (auto& [protocol, table] : flowInfoMap) {
        if (protocol == kProtoIcmp) continue;
        for (auto& [key, info] : table) {
            if (info.dropped) continue;
            const int64_t timeDiff = t - info.lastPacketTime;
            const int64_t kaDiff = t - info.lastKeepaliveTime;
            TLOG(logger, LL_DEBUG,
                 "Flow: " << info.natPort << " timeDiff: " << timeDiff << "ms and kaDiff: " << kaDiff << "ms");
            if (timeDiff >= kKeepaliveMs && kaDiff >= kKeepaliveMs) {
                out.push_back(info);
                info.lastKeepaliveTime = t;
            }
        }
    }
}

// Unacknowledged, undropped UDP and ICMP flows are due every kResendMs; metaResent tells ackFlow
// to hand back the stored first datagram.
void flowInfoThread::getResend(std::vector<FlowInfo>& out) {
    std::lock_guard<Mutex> guard(tableMutex);
    const int64_t t = now();
    // ICMP flows too: a ping whose first block was lost keeps its flow alive unacknowledged.
    for (const u_char protocol : {kProtoIcmp, kProtoUdp}) {
        FlowTable* table = findTable(protocol);
        if (table == nullptr) continue;
        for (auto& [key, info] : *table) {
            if (info.acked || info.dropped) continue;
            const int64_t metaDiff = t - info.metaSentTime;
            TLOG(logger, LL_DEBUG, "Flow: " << info.natPort << " meta_sent: " << metaDiff << " ms");
            if (metaDiff >= kResendMs) {
                out.push_back(info);
                info.metaSentTime = t;
                info.metaResent = true;
            }
        }
    }
}

// Lingering flows and ripe quarantines go first. TCP flows are released after kIdleTcpMs while
// unacknowledged and kIdleAckedTcpMs once acknowledged; others after kIdleNonTcpMs. Each release
// goes through the quarantine.
void flowInfoThread::flowInfoGCCheckFlows() {
    std::lock_guard<Mutex> guard(tableMutex);
    const int64_t t = now();
    releaseLingeringLocked(t);
    endQuarantine(t, false);
    for (auto& [protocol, table] : flowInfoMap) {
        for (auto it = table.begin(); it != table.end();) {
            const FlowInfo& info = it->second;
            const int64_t timeDiff = t - info.lastPacketTime;
            TLOG(logger, LL_DEBUG, "GC Checking : " << info.dstAddr << ":" << info.dstPort << " on port : "
                                                    << info.srcPort << " timeDiff : " << timeDiff << "ms");
            const char* reason = nullptr;
            if (protocol == kProtoTcp) {
                if (!info.acked && timeDiff >= kIdleTcpMs) reason = "Releasing Flow info : ";
                else if (info.acked && timeDiff >= kIdleAckedTcpMs) reason = "Releasing Connected Flow info : ";
            } else if (timeDiff >= kIdleNonTcpMs) {
                reason = "Releasing NON-TCP Flow info : ";
            }
            if (reason == nullptr) {
                ++it;
                continue;
            }
            TLOG(logger, LL_INFO, reason << info.dstAddr << ":" << info.dstPort << " on port : " << info.srcPort
                                         << " and NAT port : " << info.natPort);
            it = releaseLocked(table, it);
        }
        TLOG(logger, LL_INFO, "flowInfoMap size : " << table.size() << "  snatInfoMap size : " << snatInfoMap.size());
    }
}

// Every NAT port with a reverse entry is quarantined with its flow's socket, then every record's
// key and IV are wiped and the tables emptied; the free pool is left as it is.
void flowInfoThread::flushFlows() {
    std::lock_guard<Mutex> guard(tableMutex);
    // The gateway may still forward to the ports: they are quarantined as on any release.
    const int64_t t = now();
    for (auto& [natPort, entry] : snatInfoMap) {
        int fd = 0;
        if (FlowInfo* info = findFlow(entry.protocol, entry.tuple)) {
            fd = info->udpSocket;
            info->udpSocket = 0;
        }
        quarantine_.push_back(QuarantinedPort{natPort, fd, t});
    }
    snatInfoMap.clear();
    lingering_.clear();
    for (auto& [protocol, table] : flowInfoMap) {
        for (auto& [key, info] : table) {
            cleanse(info.symmetricKey);
            cleanse(info.symmetricIV);
        }
        table.clear();
    }
}

// A snapshot in pool order, the next port handed out first.
std::vector<uint16_t> flowInfoThread::freePorts() {
    std::lock_guard<Mutex> guard(tableMutex);
    return std::vector<uint16_t>(unusedPorts.begin(), unusedPorts.end());
}

// Ports in release order, oldest first.
std::vector<uint16_t> flowInfoThread::quarantinedPorts() {
    std::lock_guard<Mutex> guard(tableMutex);
    std::vector<uint16_t> ports;
    for (const QuarantinedPort& q : quarantine_) ports.push_back(q.port);
    return ports;
}

// Sum over the protocol tables, lingering flows included.
size_t flowInfoThread::flowCount() {
    std::lock_guard<Mutex> guard(tableMutex);
    size_t n = 0;
    for (const auto& [protocol, table] : flowInfoMap) n += table.size();
    return n;
}

size_t flowInfoThread::natCount() {
    std::lock_guard<Mutex> guard(tableMutex);
    return snatInfoMap.size();
}
