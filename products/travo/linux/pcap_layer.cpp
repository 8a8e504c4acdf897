#include "products/travo/linux/pcap_layer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/bpf.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/linux/network_helpers.h"

namespace {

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
    int listDatalinks(std::vector<int>& out) override {
        int* list = nullptr;
        int n = pcap_list_datalinks(p_, &list);
        out.clear();
        if (n > 0 && list != nullptr) out.assign(list, list + n);
        if (list != nullptr) pcap_free_datalinks(list);
        return n;
    }
    int setDatalink(int dlt) override { return pcap_set_datalink(p_, dlt); }
    int setFilter(const std::string& text, bool& compiled) override {
        bpf_program program{};
        compiled = pcap_compile(p_, &program, text.c_str(), 1, 32) >= 0;
        if (!compiled) return -1;
        int rc = pcap_setfilter(p_, &program);
        pcap_freecode(&program);
        return rc;
    }
    int setDropAllFilter() override {
        bpf_insn dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
        bpf_program program{1, &dropAll};
        return pcap_setfilter(p_, &program);
    }
    int loop(const FrameCallback& callback) override {
        return pcap_loop(p_, 0, &PcapHandle::trampoline,
                         reinterpret_cast<u_char*>(const_cast<FrameCallback*>(&callback)));
    }
    void breakLoop() override { pcap_breakloop(p_); }
    int joinFanout(uint16_t group) override {
        const int fd = pcap_get_selectable_fd(p_);
        const int arg = PACKET_FANOUT_HASH << 16 | group;
        return fd < 0 ? -1 : ::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg));
    }
    int inject(const uint8_t* frame, size_t length) override { return pcap_inject(p_, frame, length); }
    // The frames go as pcap_inject sends them (send on the handle's packet socket), in one call.
    int injectBatch(const OutFrame* frames, size_t count) override {
        constexpr size_t kMost = 64;
        thread_local mmsghdr messages[kMost];
        thread_local iovec vectors[kMost];
        const int fd = pcap_get_selectable_fd(p_);
        if (fd < 0) return IPcapHandle::injectBatch(frames, count);
        count = std::min(count, kMost);
        for (size_t i = 0; i < count; ++i) {
            vectors[i].iov_base = const_cast<uint8_t*>(frames[i].data);
            vectors[i].iov_len = frames[i].length;
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        return ::sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
    }
    std::string error() override { return pcap_geterr(p_); }
    bool stats(Stats& out) override {
        pcap_stat st{};
        if (pcap_stats(p_, &st) != 0) return false;
        out.received = st.ps_recv;
        out.dropped = st.ps_drop;
        out.ifDropped = st.ps_ifdrop;
        return true;
    }

private:
    static void trampoline(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        (*reinterpret_cast<FrameCallback*>(user))(header, bytes);
    }
    pcap_t* p_;
};

class SystemPcapLayer : public IPcapLayer {
public:
    std::unique_ptr<IPcapHandle> create(const std::string& device, std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_create(device.c_str(), buffer);
        if (p == nullptr) {
            error = buffer;
            return nullptr;
        }
        return std::make_unique<PcapHandle>(p);
    }
    std::unique_ptr<IPcapHandle> openLive(const std::string& device, int snaplen, int promisc, int timeoutMs,
                                          std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_open_live(device.c_str(), snaplen, promisc, timeoutMs, buffer);
        if (p == nullptr) {
            error = buffer;
            return nullptr;
        }
        return std::make_unique<PcapHandle>(p);
    }
    std::string datalinkName(int dlt) override {
        const char* name = pcap_datalink_val_to_name(dlt);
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!neighbourMac(address).empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string interfaceMac(const std::string& ifname) override { return GetMacAddressForInterface(ifname); }

    unsigned interfaceMtu(const std::string& ifname) override {
        if (ifname.empty() || ifname.size() >= IFNAMSIZ) return 0;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
        ::close(fd);
        return rc == 0 && ifr.ifr_mtu > 0 ? static_cast<unsigned>(ifr.ifr_mtu) : 0;
    }
};

}  // namespace

std::shared_ptr<IPcapLayer> systemPcapLayer() { return std::make_shared<SystemPcapLayer>(); }
