// impair_bridge: a development program for the tests and benches. Copies Ethernet frames both
// ways between two network devices (AF_PACKET) and impairs the IPv4 frames of each direction:
// loss, duplication, reordering, delay and one flipped bit, each with a probability, from a seeded
// generator. SIGUSR1 starts a blackout (every IPv4 frame dropped) and SIGUSR2 ends it; SIGTERM
// and SIGINT end the program, which then prints its counts. A frame whose checksum its sender left
// to the device is finished before it is passed on, unless --as-received: then every frame goes on
// exactly as it came (its checksum field as received, unfinished ones unfinished), as a bridge that
// copies frames does. With --plain-checksums DEV it only turns off the device's checksum and
// segmentation offloads (so that the frames it sends carry finished checksums, as on a wire) and
// ends; with --device-checksums DEV it only turns the device's transmit checksum offload back on.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/gateway_codec/gateway_codec.h"

namespace {

// Set by the SIGTERM and SIGINT handler and tested by the main loop on each pass. It is volatile
// sig_atomic_t so the handler's write is seen there.
volatile sig_atomic_t stopRequested = 0;
// 1 from a SIGUSR1 until the next SIGUSR2. Direction::take reads it for every IPv4 frame, so a
// blackout takes effect on the next frame received.
volatile sig_atomic_t blackout = 0;

void onSignal(int) { stopRequested = 1; }
// One handler serves both signals: SIGUSR1 stores 1 and SIGUSR2 stores 0, so repeated signals of
// one kind change nothing.
void onBlackout(int signo) { blackout = signo == SIGUSR1; }

// Monotonic microseconds, so due times do not move when the wall clock is set. Example: 2 s and
// 500000 ns give 2000500.
int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// What one direction does to its IPv4 frames; probabilities from 0 to 1.
struct Impairment {
    // Each probability is drawn once per IPv4 frame by Direction::chance; parseImpairment refuses
    // any above 1.
    double loss = 0, dup = 0, reorder = 0, flip = 0;
    // Whole milliseconds. Jitter adds a uniform offset from -jitterMs to +jitterMs to the delay,
    // and the result is clamped at 0.
    int delayMs = 0, jitterMs = 0;
};

// One set per Direction, printed by report at exit.
struct Counters {
    uint64_t frames = 0, blackedOut = 0, lost = 0, duplicated = 0, reordered = 0, flipped = 0, finished = 0,
             leftUnfinished = 0, sendErrors = 0;
};

// "loss=0.01,dup=0.01,reorder=0.02,flip=0.01,delay=20,jitter=5"; false on anything else.
bool parseImpairment(const std::string& text, Impairment& out) {
    // Walks comma-separated name=value items. Names that are not given keep the value out already
    // held, which is 0 from the defaults. Example: "loss=0.5,delay=20" sets loss 0.5 and delayMs
    // 20. Empty text parses as true with nothing changed.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        // Steps past the comma. A trailing comma leaves at equal to the size, so the loop ends
        // without an empty item.
        at = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string name = item.substr(0, eq);
        char* rest = nullptr;
        // delay and jitter are truncated by the casts below, so "delay=2.9" gives 2 ms.
        const double value = std::strtod(item.c_str() + eq + 1, &rest);
        // Refuses an empty value, trailing characters after the number and negative values.
        if (rest == item.c_str() + eq + 1 || *rest != '\0' || value < 0)
            return false;
        if (name == "loss") out.loss = value;
        else if (name == "dup") out.dup = value;
        else if (name == "reorder") out.reorder = value;
        else if (name == "flip") out.flip = value;
        else if (name == "delay") out.delayMs = static_cast<int>(value);
        else if (name == "jitter") out.jitterMs = static_cast<int>(value);
        else return false;
    }
    // Only the probabilities have an upper bound; delay and jitter accept any non-negative number.
    return out.loss <= 1 && out.dup <= 1 && out.reorder <= 1 && out.flip <= 1;
}

// Big-endian 16-bit read and write, as header fields are stored on the wire.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) { p[0] = v >> 8, p[1] = v & 0xFF; }

// Finishes the TCP or UDP checksum of an IPv4 frame whose sender left it to the device.
bool finishChecksum(std::vector<uint8_t>& f) {
    // 34 bytes are the 14-byte Ethernet header plus a minimal 20-byte IPv4 header. The ethertype
    // is at byte 12.
    if (f.size() < 34 || load16(&f[12]) != ETHERTYPE_IP)
        return false;
    uint8_t* ip = &f[14];
    const size_t hl = 4u * (ip[0] & 0x0F);
    const size_t total = load16(ip + 2);
    // The frame may be longer than 14 + total (Ethernet padding); only the IPv4 total length
    // counts for the checksum.
    if (hl < 20 || total < hl || 14 + total > f.size())
        return false;
    // Offset of the checksum in the layer-4 header: 16 for TCP, 6 for UDP. Any other protocol
    // gives 0 and is left as it is.
    const size_t at = ip[9] == IPPROTO_TCP ? 16 : ip[9] == IPPROTO_UDP ? 6 : 0;
    const size_t len = total - hl;
    if (at == 0 || len < at + 2)
        return false;
    uint8_t* l4 = ip + hl;
    // The field is zeroed first so that the computed sum is the value to store.
    store16(l4 + at, 0);
    uint32_t src, dst;
    std::memcpy(&src, ip + 12, 4);
    std::memcpy(&dst, ip + 16, 4);
    uint16_t check = GatewayCodec::pseudoHeaderChecksum(src, dst, ip[9], l4, len);
    // In UDP a zero checksum means "none", so a computed 0 is sent as 0xFFFF, its equal in ones'
    // complement.
    if (ip[9] == IPPROTO_UDP && check == 0)
        check = 0xFFFF;
    store16(l4 + at, check);
    return true;
}

// One raw AF_PACKET socket bound to one device, receiving every ethertype in promiscuous mode.
// main polls fd, and each Direction sends through the Port of its far side.
class Port {
public:
    bool open(const std::string& dev) {
        name = dev;
        // Non-blocking, so receive returns false once the queue is empty and the main loop can
        // drain a burst after each poll.
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0)
            return fail("socket");
        index = static_cast<int>(if_nametoindex(dev.c_str()));
        if (index == 0)
            return fail("if_nametoindex");
        const int one = 1, buffer = 8 << 20;
        // With auxdata each frame carries tp_status, from which receive learns whether the
        // checksum was left to the device. The results of these setsockopt calls are not checked;
        // on failure the defaults remain.
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one));
#ifdef PACKET_IGNORE_OUTGOING
        // Keeps frames sent on this device, including the bridge's own, out of the socket. receive
        // also skips PACKET_OUTGOING for headers without this option.
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
#endif
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = index;
        // Binding to the interface index limits the socket to this device, in both directions.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0)
            return fail("bind");
        packet_mreq mr{};
        mr.mr_ifindex = index;
        mr.mr_type = PACKET_MR_PROMISC;
        // Promiscuous mode is needed so that frames addressed to other hosts' MAC addresses are
        // received and bridged.
        if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
            return fail("promiscuous mode");
        return true;
    }

    // One received frame; false when none is waiting. unfinished: its checksum is left to the device.
    bool receive(std::vector<uint8_t>& frame, bool& unfinished) {
        // With MSG_TRUNC recvmsg returns the real length. The resize below keeps the smaller of
        // that and 65536, so an oversized frame is cut short.
        frame.resize(65536);
        sockaddr_ll from{};
        iovec iov{frame.data(), frame.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        for (;;) {
            const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
            if (n < 0)
                return false;
            // recvmsg overwrote msg_controllen with the length of the control data, so it is reset
            // before the next try.
            if (from.sll_pkttype == PACKET_OUTGOING) {
                msg.msg_controllen = sizeof(control);
                continue;
            }
            frame.resize(static_cast<size_t>(n) < frame.size() ? static_cast<size_t>(n) : frame.size());
            // Without auxdata the frame counts as finished.
            unfinished = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                    tpacket_auxdata aux;
                    std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
                    unfinished = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
                }
            }
            return true;
        }
    }

    // True only when the whole frame was written. The caller counts anything else as a send error.
    bool send(const std::vector<uint8_t>& frame) {
        return ::send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    }

    int fd = -1;
    int index = 0;
    std::string name;

private:
    // Prints errno with the step and device and returns false, so open can return its result
    // directly.
    bool fail(const char* what) {
        std::fprintf(stderr, "impair_bridge: %s on %s: %s\n", what, name.c_str(), std::strerror(errno));
        return false;
    }
};

// A frame with the monotonic microsecond time at which it may leave.
struct Pending {
    int64_t dueUs;
    std::vector<uint8_t> frame;
};

// One way of the bridge: take impairs frames received on the other port and queues them, and flush
// sends those that are due through out_. Both Directions draw from one generator, so what a seed
// produces also depends on the order in which frames arrive from the two sides.
class Direction {
public:
    Direction(const char* label, Port& out, const Impairment& how, std::mt19937_64& rng, bool asReceived)
        : label_(label), out_(out), how_(how), rng_(rng), asReceived_(asReceived) {}

    // Steps in order: count the frame, finish its checksum, pass non-IPv4 on, then blackout, loss,
    // bit flip, delay, reorder and duplication. The checksum is finished before the flip, so a
    // flipped frame carries a checksum that no longer matches.
    void take(std::vector<uint8_t> frame, bool unfinished) {
        ++n_.frames;
        // With --as-received unfinished frames go on as they are. When finishChecksum fails (not
        // TCP or UDP, or bad lengths), the frame goes on unchanged and no counter moves.
        if (unfinished && asReceived_)
            ++n_.leftUnfinished;
        else if (unfinished && finishChecksum(frame))
            ++n_.finished;
        // Non-IPv4 frames such as ARP skip every impairment, blackout included. They are queued
        // with no delay, so they can leave ahead of delayed IPv4 frames.
        const bool ipv4 = frame.size() >= 34 && load16(&frame[12]) == ETHERTYPE_IP;
        if (!ipv4) {
            queue(std::move(frame), 0);
            return;
        }
        if (blackout) {
            ++n_.blackedOut;
            return;
        }
        if (chance(how_.loss)) {
            ++n_.lost;
            return;
        }
        if (chance(how_.flip)) {
            // Bits start after the 14-byte Ethernet header. Example: a 60-byte frame can have bits
            // 112 to 479 flipped.
            std::uniform_int_distribution<size_t> bit(14 * 8, frame.size() * 8 - 1);
            const size_t b = bit(rng_);
            frame[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
            ++n_.flipped;
        }
        // Example: delay 20 and jitter 5 give between 15000 and 25000 µs; with jitter above delay,
        // negative sums become 0.
        int64_t delayUs = static_cast<int64_t>(how_.delayMs) * 1000;
        if (how_.jitterMs > 0) {
            std::uniform_int_distribution<int64_t> j(-how_.jitterMs * 1000LL, how_.jitterMs * 1000LL);
            delayUs = std::max<int64_t>(0, delayUs + j(rng_));
        }
        // Reordering: this frame waits for the next one (or 10 ms) and leaves after it.
        if (held_.empty() && chance(how_.reorder)) {
            // At most one frame is held at a time. It leaves right after the next IPv4 frame that
            // gets past this point, or through flush once its 10 ms pass.
            ++n_.reordered;
            held_.push_back({nowUs() + 10000, std::move(frame)});
            return;
        }
        // The copy is queued first. The original's nowUs is read later, so it is due no earlier
        // and leaves after the copy.
        const bool dup = chance(how_.dup);
        if (dup) {
            ++n_.duplicated;
            queue(frame, delayUs);
        }
        queue(std::move(frame), delayUs);
        // The held frame is queued with the current frame's delay and a later nowUs, so it is due
        // no earlier than the frame that overtook it.
        releaseHeld(true, delayUs);
    }

    // Sends what is due; the time in ms until the next frame is, -1 when nothing waits.
    int flush() {
        // Without a newer frame, the held one is released only after its 10 ms and then leaves at
        // once.
        releaseHeld(false);
        const int64_t t = nowUs();
        while (!queue_.empty() && queue_.front().dueUs <= t) {
            if (!out_.send(queue_.front().frame))
                ++n_.sendErrors;
            queue_.pop_front();
        }
        int64_t next = -1;
        if (!queue_.empty())
            next = queue_.front().dueUs;
        if (!held_.empty() && (next < 0 || held_.front().dueUs < next))
            next = held_.front().dueUs;
        // Rounds up to whole ms for poll. Example: due in 1500 µs gives 2; an overdue frame gives
        // 0.
        return next < 0 ? -1 : static_cast<int>((std::max<int64_t>(0, next - t) + 999) / 1000);
    }

    void report() const {
        std::fprintf(stderr,
                     "impair_bridge: %s frames %llu blacked out %llu lost %llu duplicated %llu reordered %llu flipped %llu "
                     "checksums finished %llu left unfinished %llu send errors %llu\n",
                     label_, static_cast<unsigned long long>(n_.frames), static_cast<unsigned long long>(n_.blackedOut),
                     static_cast<unsigned long long>(n_.lost),
                     static_cast<unsigned long long>(n_.duplicated), static_cast<unsigned long long>(n_.reordered),
                     static_cast<unsigned long long>(n_.flipped), static_cast<unsigned long long>(n_.finished),
                     static_cast<unsigned long long>(n_.leftUnfinished), static_cast<unsigned long long>(n_.sendErrors));
    }

private:
    // A zero probability draws nothing from the generator, so a direction with no impairment
    // leaves the shared sequence as it is.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // Frames leave in order of their due time (a later frame never overtakes one due earlier
    // unless jitter says so).
    void queue(std::vector<uint8_t> frame, int64_t delayUs) {
        // Scans from the back and stops at the first entry due no later, so frames due at equal
        // times keep their arrival order. Example: dues 100 and 300 with a new 200 put it between
        // them.
        Pending p{nowUs() + delayUs, std::move(frame)};
        auto it = queue_.end();
        while (it != queue_.begin() && std::prev(it)->dueUs > p.dueUs)
            --it;
        queue_.insert(it, std::move(p));
    }

    void releaseHeld(bool overtaken, int64_t delayUs = 0) {
        // With overtaken set, the held frame goes regardless of its due time.
        if (held_.empty() || (!overtaken && held_.front().dueUs > nowUs()))
            return;
        queue(std::move(held_.front().frame), delayUs);
        // held_ never holds more than one frame, so clear only removes the entry just moved out.
        held_.clear();
    }

    const char* label_;
    Port& out_;
    Impairment how_;
    // A reference to main's generator, which both Directions share.
    std::mt19937_64& rng_;
    const bool asReceived_;
    std::deque<Pending> queue_;
    std::deque<Pending> held_;
    Counters n_;
};

// Sets offloads of dev (legacy ethtool requests): on, the transmit checksum offload alone; off,
// the checksum and segmentation offloads.
int setOffloads(const std::string& dev, bool on) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("impair_bridge: socket");
        return 1;
    }
    // Turning on touches only the transmit checksum. Turning off also disables scatter-gather,
    // TSO, GSO and GRO, so the device neither leaves checksums unfinished nor joins or splits
    // segments.
    const std::vector<uint32_t> commands = on ? std::vector<uint32_t>{ETHTOOL_STXCSUM}
                                              : std::vector<uint32_t>{ETHTOOL_STXCSUM, ETHTOOL_SSG, ETHTOOL_STSO,
                                                                      ETHTOOL_SGSO, ETHTOOL_SGRO};
    int rc = 0;
    for (uint32_t cmd : commands) {
        ethtool_value value{};
        value.cmd = cmd;
        value.data = on ? 1 : 0;
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev.c_str());
        ifr.ifr_data = reinterpret_cast<char*>(&value);
        // Devices that lack a feature report EOPNOTSUPP, which is not an error here. Any other
        // failure sets the exit status to 1, but the remaining requests are still made.
        if (ioctl(fd, SIOCETHTOOL, &ifr) != 0 && errno != EOPNOTSUPP) {
            std::fprintf(stderr, "impair_bridge: offload request %u on %s: %s\n", cmd, dev.c_str(),
                         std::strerror(errno));
            rc = 1;
        }
    }
    close(fd);
    return rc;
}

void usage() {
    std::fprintf(stderr,
                 "usage: impair_bridge --a DEV --b DEV [--seed N] [--a2b SPEC] [--b2a SPEC] [--as-received]\n"
                 "       impair_bridge --plain-checksums DEV\n"
                 "       impair_bridge --device-checksums DEV\n"
                 "SPEC: loss=P,dup=P,reorder=P,flip=P,delay=MS,jitter=MS (P from 0 to 1)\n");
}

} // namespace

int main(int argc, char** argv) {
    std::string devA, devB;
    Impairment a2b, b2a;
    uint64_t seed = 1;
    bool asReceived = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to usage.
        const bool hasValue = i + 1 < argc;
        if (arg == "--plain-checksums" && hasValue)
            return setOffloads(argv[i + 1], false);
        if (arg == "--device-checksums" && hasValue)
            return setOffloads(argv[i + 1], true);
        if (arg == "--as-received") asReceived = true;
        else if (arg == "--a" && hasValue) devA = argv[++i];
        else if (arg == "--b" && hasValue) devB = argv[++i];
        else if (arg == "--seed" && hasValue) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--a2b" && hasValue) {
            if (!parseImpairment(argv[++i], a2b)) {
                usage();
                return 2;
            }
        } else if (arg == "--b2a" && hasValue) {
            if (!parseImpairment(argv[++i], b2a)) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    if (devA.empty() || devB.empty()) {
        usage();
        return 2;
    }
    Port portA, portB;
    // The program exits with status 1 if either device fails to open.
    if (!portA.open(devA) || !portB.open(devB))
        return 1;
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGUSR1, onBlackout);
    signal(SIGUSR2, onBlackout);
    // One generator seeded once, so a given seed and the same arrival order repeat the same
    // impairments.
    std::mt19937_64 rng(seed);
    // toB takes frames that arrive on A and sends them on B; toA does the reverse.
    Direction toB("a2b", portB, a2b, rng, asReceived);
    Direction toA("b2a", portA, b2a, rng, asReceived);
    std::fprintf(stderr, "impair_bridge: bridging %s and %s, seed %llu\n", devA.c_str(), devB.c_str(),
                 static_cast<unsigned long long>(seed));
    std::vector<uint8_t> frame;
    while (!stopRequested) {
        // Flushing first sends due frames and gives the time to the next one, which becomes the
        // poll timeout (at most 1000 ms). Example: waitA 3 and waitB -1 give 3 ms.
        const int waitA = toA.flush(), waitB = toB.flush();
        int timeout = 1000;
        if (waitA >= 0 && waitA < timeout) timeout = waitA;
        if (waitB >= 0 && waitB < timeout) timeout = waitB;
        pollfd fds[2] = {{portA.fd, POLLIN, 0}, {portB.fd, POLLIN, 0}};
        // A signal interrupts poll with EINTR. The loop then goes round again and sees
        // stopRequested.
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        bool unfinished = false;
        // At most 64 frames per port per pass, so a busy side cannot hold off flushing. take gets
        // a copy of the reused buffer.
        for (int burst = 0; burst < 64 && portA.receive(frame, unfinished); ++burst)
            toB.take(frame, unfinished);
        for (int burst = 0; burst < 64 && portB.receive(frame, unfinished); ++burst)
            toA.take(frame, unfinished);
    }
    // Frames still queued or held at exit are never sent.
    toB.report();
    toA.report();
    return 0;
}
