/*
 * Implements the capture seam over libpcap and the Linux packet socket. SystemPcapLayer builds two
 * kinds of handle. create yields a RingCaptureHandle: its libpcap handle is activated only for
 * option checks, data-link choice, filter compilation and interface drop counts, while the frames
 * come from an mmap'd TPACKET_V2 receive ring on a socket of its own. openLive yields a PcapHandle
 * that forwards each call to libpcap. A ring handle's snap length and buffer size must be set
 * before activate, which sizes the ring from them, and its filter reaches the socket only once
 * activate has opened it.
 */
#include "products/travo/linux/pcap_layer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/bpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/linux/network_helpers.h"

namespace {

// Copies libpcap's list into out and frees libpcap's array. A zero or negative count leaves out
// empty, and the count is returned unchanged, so a caller can tell an empty list from a failure.
int datalinksOf(pcap_t* p, std::vector<int>& out) {
    int* list = nullptr;
    const int n = pcap_list_datalinks(p, &list);
    out.clear();
    if (n > 0 && list != nullptr) out.assign(list, list + n);
    if (list != nullptr) pcap_free_datalinks(list);
    return n;
}

// A filter that admits no frame.
int admitNothing(pcap_t* p) {
    // A single instruction that keeps 0 bytes of every packet, which the kernel treats as dropping
    // it; the program points at this local, so it is built anew for each call.
    bpf_insn none = BPF_STMT(BPF_RET | BPF_K, 0);
    bpf_program program{1, &none};
    return pcap_setfilter(p, &program);
}

// Owns one pcap_t from pcap_open_live and closes it on destruction; each call maps straight onto
// its libpcap counterpart.
class PcapHandle : public IPcapHandle {
public:
    explicit PcapHandle(pcap_t* p) : p_(p) {}
    ~PcapHandle() override {
        if (p_) pcap_close(p_);
    }
    int setImmediateMode(int on) override { return pcap_set_immediate_mode(p_, on); }
    int setTimeout(int ms) override { return pcap_set_timeout(p_, ms); }
    int setSnaplen(int length) override { return pcap_set_snaplen(p_, length); }
    int setPromisc(int on) override { return pcap_set_promisc(p_, on); }
    int setBufferSize(int bytes) override { return pcap_set_buffer_size(p_, bytes); }
    int activate() override { return pcap_activate(p_); }
    int listDatalinks(std::vector<int>& out) override { return datalinksOf(p_, out); }
    int setDatalink(int dlt) override { return pcap_set_datalink(p_, dlt); }
    int setFilter(const std::string& text, bool& compiled) override {
        bpf_program program{};
        // The compiled program is freed after pcap_setfilter whatever that call returns; compiled
        // is false only when pcap_compile failed, which lets the caller tell a syntax error from a
        // failed attach.
        compiled = pcap_compile(p_, &program, text.c_str(), 1, 32) >= 0;
        if (!compiled) return -1;
        int rc = pcap_setfilter(p_, &program);
        pcap_freecode(&program);
        return rc;
    }
    int setDropAllFilter() override { return admitNothing(p_); }
    // libpcap does not tell a frame's checksum status: every frame is unmarked (a frame's 802.1Q
    // tag stays in its bytes).
    int loop(const FrameCallback& callback) override {
        // The callback's address travels through libpcap's user pointer; the const_cast only fits
        // the u_char* parameter, and trampoline calls the callback without changing it. A count of
        // 0 runs until an error or pcap_breakloop.
        return pcap_loop(p_, 0, &PcapHandle::trampoline,
                         reinterpret_cast<u_char*>(const_cast<FrameCallback*>(&callback)));
    }
    void breakLoop() override { pcap_breakloop(p_); }
    int joinFanout(uint16_t group) override {
        const int fd = pcap_get_selectable_fd(p_);
        // The fanout mode sits in the high 16 bits and the group id in the low 16; the socket is
        // libpcap's own, reached through its selectable descriptor, and a negative descriptor
        // yields -1 without a system call.
        const int arg = PACKET_FANOUT_HASH << 16 | group;
        return fd < 0 ? -1 : ::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg));
    }
    int inject(const uint8_t* frame, size_t length) override { return pcap_inject(p_, frame, length); }
    // The frames go as pcap_inject sends them (send on the handle's packet socket), in one call.
    int injectBatch(const OutFrame* frames, size_t count) override {
        // At most 64 frames go per call, and the return value tells the caller how many, so the
        // rest can be sent by calling again from there: for 100 frames the first call sends at
        // most 64. The arrays are thread_local, so each sending thread reuses its own without
        // allocating.
        constexpr size_t kMost = 64;
        thread_local mmsghdr messages[kMost];
        thread_local iovec vectors[kMost];
        const int fd = pcap_get_selectable_fd(p_);
        // Without a descriptor the base class's one-frame-at-a-time inject loop is used.
        if (fd < 0) return IPcapHandle::injectBatch(frames, count);
        count = std::min(count, kMost);
        for (size_t i = 0; i < count; ++i) {
            vectors[i].iov_base = const_cast<uint8_t*>(frames[i].data);
            vectors[i].iov_len = frames[i].length;
            // Reset so no destination, control data or flags from a previous batch remain;
            // msg_name stays null, leaving the destination to the socket.
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg returns how many messages went, or -1 with errno set when the first failed,
        // which is what injectBatch promises its callers.
        return ::sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
    }
    std::string error() override { return pcap_geterr(p_); }
    bool stats(Stats& out) override {
        pcap_stat st{};
        // A failing pcap_stats leaves out untouched and returns false; otherwise libpcap's
        // counters are widened into the 64-bit fields.
        if (pcap_stats(p_, &st) != 0) return false;
        out.received = st.ps_recv;
        out.dropped = st.ps_drop;
        out.ifDropped = st.ps_ifdrop;
        return true;
    }

private:
    // Recovers the FrameCallback passed to loop and calls it with default marks: checksum
    // unmarked, not tagged, TCI 0.
    static void trampoline(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        (*reinterpret_cast<FrameCallback*>(user))(header, bytes, FrameMarks{});
    }
    pcap_t* p_;
};

// setFilter hands pcap_compile's instruction array to SO_ATTACH_FILTER by a cast, which is only
// valid while the two instruction types share a layout.
static_assert(sizeof(bpf_insn) == sizeof(sock_filter), "a compiled program attaches as a socket filter");

// A capture handle whose frames come from a packet socket of its own with a receive ring
// (TPACKET_V2: one slot a frame, each delivered at once). A slot's status tells whether the frame's
// checksum was left for a device of this host to finish or verified by the receiving device, and
// the 802.1Q tag the kernel took off the frame, if it had one (the frame's bytes come untagged). The
// libpcap handle on the same device checks the options, lists and sets the data link, compiles
// the filter (attached to the socket) and counts the interface's drops; it captures nothing itself
// (a filter that admits nothing, a small ring).
class RingCaptureHandle : public IPcapHandle {
public:
    // Takes ownership of p; the device name is kept to look up the interface index when the ring
    // opens.
    RingCaptureHandle(pcap_t* p, std::string device) : p_(p), device_(std::move(device)) {}
    ~RingCaptureHandle() override {
        // Each resource is released only if openRing got as far as creating it; descriptors opened
        // before a failure in openRing are left in the members for this to close.
        if (ring_ != nullptr) ::munmap(ring_, ringBytes_);
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
        pcap_close(p_);
    }
    int setImmediateMode(int on) override { return pcap_set_immediate_mode(p_, on); }
    int setTimeout(int ms) override { return pcap_set_timeout(p_, ms); }
    // The snap length also sizes each ring slot in openRing, so it must be set before activate;
    // non-positive values are refused here instead of being passed to libpcap.
    int setSnaplen(int length) override {
        if (length <= 0) return -1;
        snaplen_ = length;
        return pcap_set_snaplen(p_, length);
    }
    // The device's promiscuous mode serves every socket on it.
    int setPromisc(int on) override { return pcap_set_promisc(p_, on); }
    // Kept only to size the ring; libpcap's own buffer is set to kIdleBuffer in activate instead.
    int setBufferSize(int bytes) override {
        if (bytes <= 0) return -1;
        bufferBytes_ = static_cast<size_t>(bytes);
        return 0;
    }
    int activate() override {
        // The return of pcap_set_buffer_size is not checked; a positive (warning) result of
        // pcap_activate is passed on once the ring is open.
        pcap_set_buffer_size(p_, kIdleBuffer);
        const int rc = pcap_activate(p_);
        if (rc < 0) return rc;
        // The libpcap socket is given the drop-all filter so it keeps nothing while the ring
        // socket does the capturing.
        if (admitNothing(p_) != 0) return PCAP_ERROR;
        if (!openRing()) return PCAP_ERROR;
        return rc;
    }
    int listDatalinks(std::vector<int>& out) override { return datalinksOf(p_, out); }
    int setDatalink(int dlt) override { return pcap_set_datalink(p_, dlt); }
    int setFilter(const std::string& text, bool& compiled) override {
        error_.clear();
        bpf_program program{};
        compiled = pcap_compile(p_, &program, text.c_str(), 1, 32) >= 0;
        if (!compiled) return -1;
        // Reuses pcap_compile's instructions as the socket filter; a handle whose socket is not
        // open gets -1, and the program is freed either way.
        sock_fprog code{static_cast<unsigned short>(program.bf_len), reinterpret_cast<sock_filter*>(program.bf_insns)};
        const int rc = fd_ < 0 ? -1 : ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof(code));
        pcap_freecode(&program);
        return rc == 0 ? 0 : fail("SO_ATTACH_FILTER");
    }
    int setDropAllFilter() override { return dropAll(fd_); }
    int joinFanout(uint16_t group) override {
        // Same fanout argument as PcapHandle's, on the ring socket, so the kernel spreads this
        // handle's frames over the group.
        const int arg = PACKET_FANOUT_HASH << 16 | group;
        return fd_ < 0 ? -1 : ::setsockopt(fd_, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg));
    }
    int loop(const FrameCallback& callback) override {
        error_.clear();
        if (ring_ == nullptr) {
            error_ = "the capture handle is not activated";
            return -1;
        }
        for (;;) {
            // A pending breakLoop ends the loop even if it came before this call: the flag is
            // cleared, the nonblocking eventfd drained so the next loop's poll does not wake at
            // once, and -2 returned.
            if (broken_.exchange(false)) {
                uint64_t count = 0;
                while (::read(wake_, &count, sizeof(count)) > 0) {
                }
                return -2;
            }
            // Slots are taken strictly in ring order, since deliver advances next_. A slot belongs
            // to user space once the kernel sets TP_STATUS_USER, and the acquire load makes the
            // frame bytes written before that status visible here.
            tpacket2_hdr* frame = slot(next_);
            const uint32_t status = __atomic_load_n(&frame->tp_status, __ATOMIC_ACQUIRE);
            if ((status & TP_STATUS_USER) != 0) {
                deliver(frame, status, callback);
                continue;
            }
            // The loop sleeps only when the expected slot is still the kernel's, on the socket and
            // the wake eventfd at once, with no timeout: only a ready slot, a breakLoop or a
            // socket error ends the wait, and EINTR retries.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail("poll");
            }
            // An error or invalid descriptor on the socket ends the loop with -1; SO_ERROR chooses
            // the message, with ENETDOWN worded as the interface going down.
            if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
                int err = 0;
                socklen_t len = sizeof(err);
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
                error_ = err == ENETDOWN ? "The interface went down" : std::string("capture socket: ") + std::strerror(err);
                return -1;
            }
        }
    }
    void breakLoop() override {
        // The flag is set before the eventfd write, so a loop woken by the write always finds it;
        // the write is skipped when the ring was never opened.
        broken_.store(true);
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
    }
    int inject(const uint8_t* frame, size_t length) override { return pcap_inject(p_, frame, length); }
    // This handle's own recorded message takes precedence; with none, libpcap's last error is
    // reported.
    std::string error() override { return error_.empty() ? std::string(pcap_geterr(p_)) : error_; }
    // The socket's counters (each reading resets them, so they are summed here); the interface's
    // drops as libpcap counts them.
    bool stats(Stats& out) override {
        // tp_packets counts the frames the filter passed, dropped ones included, and tp_drops
        // those that found no free slot: readings of 10/1 and then 5/0 report 15 received and 1
        // dropped.
        tpacket_stats st{};
        socklen_t len = sizeof(st);
        if (fd_ < 0 || ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return false;
        received_ += st.tp_packets;  // the dropped ones included
        dropped_ += st.tp_drops;
        pcap_stat ps{};
        // libpcap's interface drop count is already a running total, so it replaces the stored
        // value; a failing pcap_stats keeps the last one.
        if (pcap_stats(p_, &ps) == 0) ifDropped_ = ps.ps_ifdrop;
        out.received = received_;
        out.dropped = dropped_;
        out.ifDropped = ifDropped_;
        return true;
    }

private:
    // Buffer size given to the libpcap handle, which captures nothing, in place of the caller's
    // bufferBytes_.
    static constexpr int kIdleBuffer = 64 << 10;

    // Hands a slot's frame to the callback and gives the slot back to the kernel (also when the
    // callback throws).
    void deliver(tpacket2_hdr* slot, uint32_t status, const FrameCallback& callback) {
        // The guard's destructor hands the slot back with a release store, so the kernel refills
        // it only after the callback has finished reading it, and advances next_ with wraparound
        // even when the callback throws.
        struct GiveBack {
            RingCaptureHandle& self;
            tpacket2_hdr* slot;
            ~GiveBack() {
                __atomic_store_n(&slot->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
                self.next_ = (self.next_ + 1) % self.frameCount_;
            }
        } giveBack{*this, slot};
        pcap_pkthdr header{};
        header.ts.tv_sec = slot->tp_sec;
        // The ring stamps nanoseconds and pcap_pkthdr holds microseconds, so the rest is
        // truncated: 1234567 ns becomes 1234 us.
        header.ts.tv_usec = static_cast<suseconds_t>(slot->tp_nsec / 1000);
        header.caplen = slot->tp_snaplen;
        header.len = slot->tp_len;
        // The frame starts tp_mac bytes into the slot; caplen is what the slot holds, len the
        // frame's length on the wire.
        callback(&header, reinterpret_cast<const uint8_t*>(slot) + slot->tp_mac,
                 ringFrameMarks(status, slot->tp_vlan_tci));
    }

    // The socket-filter form of admitNothing, for any descriptor; a negative one gets -1 without a
    // system call.
    static int dropAll(int fd) {
        sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
        sock_fprog code{1, &none};
        return fd < 0 ? -1 : ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof(code));
    }

    // Records the failing step with errno's message and returns -1 for the int-returning calls;
    // failed gives the same failure as false for openRing.
    int fail(const char* what) {
        error_ = std::string(what) + ": " + std::strerror(errno);
        return -1;
    }
    bool failed(const char* what) { return fail(what) == 0; }

    tpacket2_hdr* slot(size_t index) const {
        // Slots never straddle blocks: slot i lies in block i / perBlock_ at offset (i %
        // perBlock_) * frameBytes_, so with 4096-byte blocks of three 1344-byte slots, slot 4
        // starts at 4096 + 1344.
        return reinterpret_cast<tpacket2_hdr*>(ring_ + index / perBlock_ * blockBytes_ + index % perBlock_ * frameBytes_);
    }

    // The socket admits nothing until the filter is set: it is bound only once a filter that
    // admits nothing is attached. Slots as libpcap sizes them (room for the slot's header, the
    // link header and the snap length, as many as the buffer holds), a block a page or more.
    bool openRing() {
        const unsigned index = if_nametoindex(device_.c_str());
        if (index == 0) return failed(device_.c_str());
        // The eventfd is nonblocking so loop's draining read stops once the counter is empty; both
        // descriptors close on exec.
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0 || wake_ < 0) return failed("capture socket");
        // The version must be chosen before the ring is requested, since the slot header layout
        // follows it.
        const int version = TPACKET_V2;
        if (::setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0)
            return failed("PACKET_VERSION");
        if (dropAll(fd_) != 0) return failed("filter");
        // Room for the aligned slot header plus 16 bytes for the link header, then the snap
        // length, aligned again.
        frameBytes_ = TPACKET_ALIGN(TPACKET_ALIGN(TPACKET2_HDRLEN + 16) + static_cast<size_t>(snaplen_));
        blockBytes_ = static_cast<size_t>(::getpagesize());
        while (blockBytes_ < frameBytes_) blockBytes_ <<= 1;
        perBlock_ = blockBytes_ / frameBytes_;
        // At least one block: a 2 MiB buffer with 2048-byte slots two to a block gives 1024 / 2 =
        // 512 blocks and 1024 slots.
        const size_t blocks = std::max<size_t>(1, bufferBytes_ / frameBytes_ / perBlock_);
        tpacket_req req{};
        req.tp_block_size = static_cast<unsigned>(blockBytes_);
        req.tp_block_nr = static_cast<unsigned>(blocks);
        req.tp_frame_size = static_cast<unsigned>(frameBytes_);
        req.tp_frame_nr = static_cast<unsigned>(blocks * perBlock_);
        if (::setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
            return failed("PACKET_RX_RING");
        ringBytes_ = blockBytes_ * blocks;
        void* ring = ::mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (ring == MAP_FAILED) return failed("mmap of the ring");
        ring_ = static_cast<uint8_t*>(ring);
        // deliver wraps next_ at frameCount_, so it must equal the slot count given to the kernel.
        frameCount_ = req.tp_frame_nr;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(index);
        // ETH_P_ALL with the device's index takes frames of every protocol on that interface only.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return failed("bind");
        return true;
    }

    pcap_t* p_;
    std::string device_;
    std::string error_;
    // Defaults for a caller that sets no snap length or buffer size before activate.
    int snaplen_ = 262144;
    size_t bufferBytes_ = 2 << 20;
    int fd_ = -1;
    int wake_ = -1;
    uint8_t* ring_ = nullptr;
    size_t ringBytes_ = 0;
    size_t blockBytes_ = 0;
    size_t perBlock_ = 1;
    size_t frameBytes_ = 0;
    size_t frameCount_ = 0;
    // Index of the slot loop waits on next; only the thread running loop changes it.
    size_t next_ = 0;
    // Set by breakLoop from any thread and consumed by loop.
    std::atomic<bool> broken_{false};
    // Running sums of the socket's reset-on-read counters and the last interface drop count.
    uint64_t received_ = 0, dropped_ = 0, ifDropped_ = 0;
};

class SystemPcapLayer : public IPcapLayer {
public:
    // The returned ring handle still needs its options and activate before it captures.
    std::unique_ptr<IPcapHandle> create(const std::string& device, std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_create(device.c_str(), buffer);
        if (p == nullptr) {
            error = buffer;
            return nullptr;
        }
        return std::make_unique<RingCaptureHandle>(p, device);
    }
    std::unique_ptr<IPcapHandle> openLive(const std::string& device, int snaplen, int promisc, int timeoutMs,
                                          std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        // pcap_open_live returns a handle that is already activated.
        pcap_t* p = pcap_open_live(device.c_str(), snaplen, promisc, timeoutMs, buffer);
        if (p == nullptr) {
            error = buffer;
            return nullptr;
        }
        return std::make_unique<PcapHandle>(p);
    }
    std::string datalinkName(int dlt) override {
        const char* name = pcap_datalink_val_to_name(dlt);
        // Link types libpcap has no name for are shown as their number.
        return name ? name : std::to_string(dlt);
    }
    std::string libVersion() override { return pcap_lib_version(); }

    std::string neighbourMac(const Ipv4Addr& address) override {
        in_addr a = address;
        return GetMacAddressForAddress(a);
    }

    void probeNeighbour(const Ipv4Addr& address, int timeoutMs) override {
        // One datagram to the discard port makes the kernel resolve the neighbour.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr = address;
        ::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(fd);
        // Checks the table every 50 ms until the entry appears or the deadline passes; a timeout
        // of 0 or less returns without checking.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!neighbourMac(address).empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string interfaceMac(const std::string& ifname) override { return GetMacAddressForInterface(ifname); }

    unsigned interfaceMtu(const std::string& ifname) override {
        // Empty names and names that do not fit ifr_name with a terminator give 0 without opening
        // a socket.
        if (ifname.empty() || ifname.size() >= IFNAMSIZ) return 0;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        ifreq ifr{};
        // ifr is zeroed, so copying at most IFNAMSIZ - 1 bytes leaves the name terminated.
        std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
        ::close(fd);
        // A failing ioctl and a non-positive MTU both give 0, which callers take as failure.
        return rc == 0 && ifr.ifr_mtu > 0 ? static_cast<unsigned>(ifr.ifr_mtu) : 0;
    }
};

}  // namespace

std::shared_ptr<IPcapLayer> systemPcapLayer() { return std::make_shared<SystemPcapLayer>(); }

IPcapHandle::FrameMarks ringFrameMarks(uint32_t tpStatus, uint16_t tpVlanTci) {
    IPcapHandle::FrameMarks marks;
    // CSUMNOTREADY wins when both bits are set; with neither the checksum stays Unmarked.
    if ((tpStatus & TP_STATUS_CSUMNOTREADY) != 0)
        marks.checksum = IPacket::ChecksumStatus::Unfinished;
    else if ((tpStatus & TP_STATUS_CSUM_VALID) != 0)
        marks.checksum = IPacket::ChecksumStatus::Verified;
    // A priority tag (VLAN 0) leaves the frame the interface's own, as the host's stack takes it.
    marks.tagged = (tpVlanTci & 0x0fff) != 0;
    // The full TCI is kept, priority bits included, also when the frame does not count as tagged.
    marks.vlanTci = tpVlanTci;
    return marks;
}
