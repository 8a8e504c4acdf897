// The capture library and host queries the raw interface needs, behind one seam: libpcap handles,
// the gateway's neighbour entry, the interface's hardware address and MTU. Tests give a fake.
// A capture handle of the system layer reads its frames from a packet socket of its own, which
// tells each frame's checksum status (libpcap's callback does not); libpcap still checks its
// options, lists and sets the data link, compiles the filter and reports the interface's drops.
#pragma once

#include <pcap/pcap.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/ip_addr.h"
#include "utils/packet.h"

// One libpcap handle; closed when the object goes.
class IPcapHandle {
public:
    // What the kernel told of a frame beside its bytes: what it knew of the transport checksum,
    // and the 802.1Q tag it took off the frame (`tagged` when there was one, its TCI in `vlanTci`).
    struct FrameMarks {
        IPacket::ChecksumStatus checksum = IPacket::ChecksumStatus::Unmarked;
        bool tagged = false;
        uint16_t vlanTci = 0;
    };
    // One frame and its marks.
    using FrameCallback = std::function<void(const pcap_pkthdr* header, const uint8_t* bytes, const FrameMarks& marks)>;

    virtual ~IPcapHandle() = default;
    virtual int setImmediateMode(int on) = 0;
    virtual int setTimeout(int ms) = 0;
    virtual int setSnaplen(int length) = 0;
    virtual int setPromisc(int on) = 0;
    // pcap_set_buffer_size: the kernel ring's size (before activate).
    virtual int setBufferSize(int bytes) {
        (void)bytes;
        return 0;
    }
    virtual int activate() = 0;
    // The handle's data-link types; the count, or negative on failure.
    virtual int listDatalinks(std::vector<int>& out) = 0;
    virtual int setDatalink(int dlt) = 0;
    // Compiles (optimised, netmask argument 32) and sets the filter; negative on failure, with
    // `compiled` telling which step failed.
    virtual int setFilter(const std::string& text, bool& compiled) = 0;
    // A filter that admits nothing (for a handle that only sends).
    virtual int setDropAllFilter() = 0;
    // Joins the process's fanout group of this id: the frames of the group's handles are shared
    // out among them by flow. 0, or -1 when the handle cannot.
    virtual int joinFanout(uint16_t group) {
        (void)group;
        return -1;
    }
    // pcap_loop without a count: 0, -1 on a capture error, -2 when broken (also when breakLoop
    // came before the call).
    virtual int loop(const FrameCallback& callback) = 0;
    virtual void breakLoop() = 0;
    virtual int inject(const uint8_t* frame, size_t length) = 0;
    struct OutFrame {
        const uint8_t* data;
        size_t length;
    };
    // Sends frames in order with as few system calls as the handle can: how many went, from the
    // front, or -1 (errno set) when the first did not. Default: inject each.
    virtual int injectBatch(const OutFrame* frames, size_t count) {
        size_t sent = 0;
        while (sent < count && inject(frames[sent].data, frames[sent].length) != -1) ++sent;
        return sent == 0 && count != 0 ? -1 : static_cast<int>(sent);
    }
    virtual std::string error() = 0;
    // pcap_stats: frames the filter passed (dropped ones included), dropped for want of room in
    // the ring, dropped by the interface. False when the handle cannot tell.
    struct Stats {
        uint64_t received = 0;
        uint64_t dropped = 0;
        uint64_t ifDropped = 0;
    };
    virtual bool stats(Stats& out) {
        (void)out;
        return false;
    }
};

class IPcapLayer {
public:
    virtual ~IPcapLayer() = default;
    // A capture handle (pcap_create); null with `error` set on failure.
    virtual std::unique_ptr<IPcapHandle> create(const std::string& device, std::string& error) = 0;
    // pcap_open_live; null with `error` set on failure.
    virtual std::unique_ptr<IPcapHandle> openLive(const std::string& device, int snaplen, int promisc, int timeoutMs,
                                                  std::string& error) = 0;
    virtual std::string datalinkName(int dlt) = 0;
    virtual std::string libVersion() = 0;

    // The neighbour-table entry of address ("aa:bb:cc:dd:ee:ff"), or empty.
    virtual std::string neighbourMac(const Ipv4Addr& address) = 0;
    // Makes the kernel resolve address with one probe and waits up to timeoutMs for the entry.
    virtual void probeNeighbour(const Ipv4Addr& address, int timeoutMs) = 0;
    // SIOCGIFHWADDR; empty on failure.
    virtual std::string interfaceMac(const std::string& ifname) = 0;
    // SIOCGIFMTU; 0 on failure.
    virtual unsigned interfaceMtu(const std::string& ifname) = 0;
};

// libpcap and the kernel.
std::shared_ptr<IPcapLayer> systemPcapLayer();

// The marks of a frame from its receive-ring slot's tp_status and tp_vlan_tci: tagged when the
// kernel took off a tag naming a VLAN (VLAN id not 0); a priority tag alone is not.
IPcapHandle::FrameMarks ringFrameMarks(uint32_t tpStatus, uint16_t tpVlanTci);
