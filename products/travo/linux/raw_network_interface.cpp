/*
 * Sends and receives a gateway's UDP traffic directly on an Ethernet interface through the
 * IPcapLayer seam. Construction resolves the default gateway's and the interface's hardware
 * addresses. It then opens capture handles filtered to UDP from the gateway's address and port to
 * the local address, plus one send handle that drops whatever it would receive. When more than one
 * capture is asked for, the extra handles join a fanout group, and start gives each its own
 * thread. Received frames are checked for VLAN tags, size and destination and copied into a Packet
 * for the registered handler; outgoing packets get the gateway's and the interface's MAC written
 * in.
 */
#include "products/travo/linux/raw_network_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("RawNetworkInterface", nullptr);

namespace {
constexpr size_t kHeader = IPacket::kEthernetHeaderLength;
constexpr size_t kMinFrame = kHeader + 20;  // Ethernet and an IPv4 header
// How long construction waits for the gateway's neighbour entry after probing it.
constexpr int kProbeTimeoutMs = 1000;

// Formats four bytes in network order as dotted decimal, for the addresses of a dropped frame's
// IPv4 header.
std::string dotted(const uint8_t* four) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, four, text, sizeof(text));
    return text;
}
}  // namespace

// A null layer means the system one. captures is clamped to 1..kMaxCaptures, and a failed setup
// throws, so a constructed object has its send handle and at least one capture handle.
RawNetworkInterface::RawNetworkInterface(const std::string ifName, Ipv4Addr localAddr, Ipv4Addr defaultGateway,
                                         Ipv4Addr gatewayAddr, uint16_t gatewayPort,
                                         std::shared_ptr<IPcapLayer> layer, size_t captures)
    : ifName_(ifName),
      localAddr_(localAddr),
      defaultGateway_(defaultGateway),
      gatewayAddr_(gatewayAddr),
      gatewayPort_(gatewayPort),
      layer_(layer ? std::move(layer) : systemPcapLayer()) {
    if (!createRawInterface(std::clamp<size_t>(captures, 1, kMaxCaptures))) {
        T_THROW(INetworkInterface::Exception, "Could not create interface!");
    }
    TLOG(logger, LL_NOTICE, layer_->libVersion());
}

// stop runs first so no thread still reads a handle; the extra capture handles, the main capture
// handle and the send handle are then released in that order.
RawNetworkInterface::~RawNetworkInterface() {
    TLOG(logger, LL_NOTICE, "~RawNetworkInterface");
    stop();
    extraIn_.clear();
    inHandle_.reset();
    outHandle_.reset();
}

// One capture handle per hardware thread within 1..kMaxCaptures; hardware_concurrency's 0 for
// "unknown" becomes 1.
size_t RawNetworkInterface::capturesForThisHost() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxCaptures);
}

// Admits only UDP from the gateway's address and port to the local address; every capture handle
// compiles the same text.
std::string RawNetworkInterface::filterText(const Ipv4Addr& localAddr, const Ipv4Addr& gatewayAddr,
                                            uint16_t gatewayPort) {
    return "udp and (dst host " + localAddr.to_string(true) + " and src host " + gatewayAddr.to_string(true) +
           " and src port " + std::to_string(gatewayPort) + ")";
}

// 0 or anything below kFirstBackoff becomes kFirstBackoff; after that each call doubles, capped at
// kMaxBackoff.
std::chrono::milliseconds RawNetworkInterface::nextBackoff(std::chrono::milliseconds current) {
    if (current < kFirstBackoff) return kFirstBackoff;
    return std::min(current * 2, kMaxBackoff);
}

bool RawNetworkInterface::createRawInterface(size_t captures) {
    TLOG(logger, LL_NOTICE, "creating raw interface");

    // The default gateway's hardware address, resolved natively when the table lacks it.
    const std::string gatewayText = defaultGateway_.to_string(false);
    // Only one probe is tried; with no entry after it, setup fails.
    std::string gatewayMacText = layer_->neighbourMac(defaultGateway_);
    if (gatewayMacText.empty()) {
        TLOG(logger, LL_NOTICE, "default GW MAC is empty!");
        layer_->probeNeighbour(defaultGateway_, kProbeTimeoutMs);
        gatewayMacText = layer_->neighbourMac(defaultGateway_);
        if (gatewayMacText.empty()) {
            TLOG(logger, LL_ERROR, "Could not find Default GW MAC Address : no neighbour entry for " << gatewayText
                                                                                                     << " after one probe");
            return false;
        }
    }
    try {
        // A runtime_error from either conversion fails setup instead of escaping the constructor.
        string_to_mac(gatewayMacText, gatewayMac_);
        TLOG(logger, LL_ERROR, "default GW " << gatewayText << " Mac = " << gatewayMacText);
        string_to_mac(layer_->interfaceMac(ifName_), localMac_);
    } catch (const std::runtime_error& e) {
        TLOG(logger, LL_ERROR, "hardware address not usable: " << e.what());
        return false;
    }
    TLOG(logger, LL_ERROR, "default Intf " << ifName_ << "/" << localAddr_ << " Mac = " << mac_to_string(localMac_));
    TLOG(logger, LL_ERROR, "pcap dev: " << ifName_);

    // Any failure from here on returns with in and out still local, so both handles are closed.
    std::unique_ptr<IPcapHandle> in = activateCapture();
    if (!in) return false;
    std::string error;
    // Snap length 2048, not promiscuous, 250 ms timeout; this handle is used only for injecting
    // frames.
    std::unique_ptr<IPcapHandle> out = layer_->openLive(ifName_, 2048, 0, 250, error);
    if (!out) {
        TLOG(logger, LL_ERROR, "Unable to open the OUT adapter. Error : " << error << ". " << ifName_
                                                                         << " is not supported by PCAP.");
        return false;
    }
    // Both handles need Ethernet framing, since frames are parsed and built with a fixed Ethernet
    // header of kHeader bytes.
    if (!selectEthernet(*in)) return false;
    if (out->setDatalink(DLT_EN10MB) != 0) {
        TLOG(logger, LL_ERROR, "Error setting datalink " << out->error());
        return false;
    }
    if (!setCaptureFilter(*in)) return false;
    // The send handle never reads: it buffers nothing.
    if (out->setDropAllFilter() < 0) {
        TLOG(logger, LL_ERROR, "Error setting the filter of the OUT adapter : " << out->error());
        return false;
    }

    unsigned mtu = layer_->interfaceMtu(ifName_);
    TLOG(logger, LL_NOTICE, "get MTU returned : " << mtu);
    // An MTU of 0 (the query failed) falls back to 1500.
    mtu_ = mtu == 0 ? 1500 : mtu;
    TLOG(logger, LL_ERROR, "Max Frame Size = " << mtu_);
    TLOG(logger, LL_DEBUG, "creating raw interface adapter : " << ifName_);
    // More capture handles share the frames out by flow, each read by a thread of its own.
    static std::atomic<uint16_t> groups{0};
    // The process id shifted left by 4 plus a per-process counter, truncated to 16 bits, so
    // interfaces created in one process get distinct group ids.
    const uint16_t group = static_cast<uint16_t>((static_cast<unsigned>(::getpid()) << 4) + groups.fetch_add(1));
    // Extra handles are tried only when the first one joined; an extra that fails is dropped and
    // capture goes on with the handles made so far, which is not an error.
    if (captures > 1 && in->joinFanout(group) == 0) {
        while (1 + extraIn_.size() < captures) {
            std::unique_ptr<IPcapHandle> more = activateCapture();
            if (!more || !selectEthernet(*more) || !setCaptureFilter(*more) || more->joinFanout(group) != 0) {
                TLOG(logger, LL_WARN, "capturing with " << 1 + extraIn_.size() << " handle(s)");
                break;
            }
            extraIn_.push_back(std::move(more));
        }
    }
    inHandle_ = std::move(in);
    outHandle_ = std::move(out);
    return true;
}

// Every option is set before activate, as a ring handle sizes its ring then; any failing step logs
// and returns null, which destroys the handle.
std::unique_ptr<IPcapHandle> RawNetworkInterface::activateCapture() {
    std::string error;
    std::unique_ptr<IPcapHandle> in = layer_->create(ifName_, error);
    if (!in) {
        TLOG(logger, LL_ERROR, "Unable to open the IN adapter. Error : " << error << ". " << ifName_
                                                                        << " is not supported by PCAP.");
        return nullptr;
    }
    // Every failure below releases what is open by leaving the handles to their owners.
    if (in->setImmediateMode(1) != 0) {
        TLOG(logger, LL_ERROR, "PCAP set immediate mode failed");
        return nullptr;
    }
    if (in->setTimeout(100) != 0) {
        TLOG(logger, LL_ERROR, "PCAP set timeout failed");
        return nullptr;
    }
    if (in->setSnaplen(kCaptureSnaplen) != 0) {
        TLOG(logger, LL_ERROR, "PCAP set snap length failed");
        return nullptr;
    }
    if (in->setBufferSize(kCaptureBuffer) != 0) {
        TLOG(logger, LL_ERROR, "PCAP set buffer size failed");
        return nullptr;
    }
    if (in->setPromisc(0) != 0) {
        TLOG(logger, LL_ERROR, "PCAP set promisc mode failed");
        return nullptr;
    }
    if (in->activate() < 0) {
        TLOG(logger, LL_ERROR, "PCAP activate : " << in->error());
        return nullptr;
    }
    return in;
}

// The data link must offer DLT_EN10MB before it is selected; each link type's name is logged, and
// a count of zero and a negative one log differently.
bool RawNetworkInterface::selectEthernet(IPcapHandle& in) {
    std::vector<int> links;
    int count = in.listDatalinks(links);
    if (count <= 0) {
        TLOG(logger, LL_ERROR, (count == 0 ? "No data links found" : "Error listing data links : " + in.error()));
        return false;
    }
    bool ethernet = false;
    for (int dlt : links) {
        TLOG(logger, LL_ERROR, "DLT : " << layer_->datalinkName(dlt));
        if (dlt == DLT_EN10MB) {
            ethernet = true;
            break;
        }
    }
    if (!ethernet) {
        TLOG(logger, LL_ERROR, "Error setting datalink : " << ifName_ << " offers no Ethernet link type");
        return false;
    }
    if (in.setDatalink(DLT_EN10MB) != 0) {
        TLOG(logger, LL_ERROR, "Error setting datalink " << in.error());
        return false;
    }
    return true;
}

// compiled separates a syntax error from a failed attach in the log.
bool RawNetworkInterface::setCaptureFilter(IPcapHandle& in) {
    const std::string filter = filterText(localAddr_, gatewayAddr_, gatewayPort_);
    TLOG(logger, LL_DEBUG, "filter : " << filter);
    bool compiled = false;
    if (in.setFilter(filter, compiled) < 0) {
        TLOG(logger, LL_ERROR, (compiled ? "Error setting the filter" : "nError compiling filter: wrong syntax."));
        return false;
    }
    return true;
}

// Raw handlers are accepted and ignored; frames go only to a PacketHandler.
void RawNetworkInterface::registerPacketHandler(RawPacketHandler, void*) {}

void RawNetworkInterface::registerPacketHandler(PacketHandler handler, void* context) {
    // The context is stored before the handler, so a capture thread that loads the new handler
    // then finds its context.
    handlerContext_.store(context);
    handler_.store(handler);
}

// Clears the stop flag and sizes the per-handle drop baselines by captureCount(). The main thread
// reads handle 0 through run, and each extra handle i gets a thread with index i + 1; writes are
// enabled only after all threads are started.
bool RawNetworkInterface::start() {
    if (isRunning()) return false;
    stopping_.store(false);
    handleDrops_.assign(captureCount(), 0);
    startThread();
    for (size_t i = 0; i < extraIn_.size(); ++i) {
        IPcapHandle* h = extraIn_[i].get();
        extraThreads_.emplace_back([this, h, i] { captureLoop(*h, i + 1); });
    }
    running_.store(true);
    writeEnabled_.store(true);
    return true;
}

bool RawNetworkInterface::stop() {
    TLOG(logger, LL_ERROR, "RawNetworkInterface::stop");
    if (!isRunning()) return false;
    TLOG(logger, LL_NOTICE, "Waiting for thread to exit...");
    // Writes stop first. stopping_ is set under the backoff mutex, so a capture thread between its
    // check and its wait cannot miss the notify. Every loop is then broken and all threads joined
    // before the final drop report.
    writeEnabled_.store(false);
    TLOG(logger, LL_NOTICE, "calling pcap_breakloop...");
    {
        std::lock_guard<std::mutex> lock(backoffMutex_);
        stopping_.store(true);
    }
    backoffCond_.notify_all();
    inHandle_->breakLoop();
    for (auto& handle : extraIn_) handle->breakLoop();
    TLOG(logger, LL_NOTICE, "Stopping thread...");
    stopThread();
    for (auto& t : extraThreads_) t.join();
    extraThreads_.clear();
    readDrops(*inHandle_, 0, true);
    for (size_t i = 0; i < extraIn_.size(); ++i) readDrops(*extraIn_[i], i + 1, true);
    running_.store(false);
    TLOG(logger, LL_NOTICE, "thread exited...");
    return true;
}

// True when the whole delay passed, false once stop is requested; when backoffWaiter_ is set it
// does the waiting, and a stop requested meanwhile still makes the result false.
bool RawNetworkInterface::waitBackoff(std::chrono::milliseconds delay) {
    if (backoffWaiter_) return backoffWaiter_(delay) && !stopping_.load();
    std::unique_lock<std::mutex> lock(backoffMutex_);
    return !backoffCond_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void RawNetworkInterface::run() {
    TLOG(logger, LL_DEBUG, "raw packet run: ");
    captureLoop(*inHandle_, 0);
}

// Adds only the growth of a handle's drop count since its last reading to captureDrops_, and logs
// when it grew or report is set; an index outside handleDrops_ or a handle without stats does
// nothing.
void RawNetworkInterface::readDrops(IPcapHandle& handle, size_t index, bool report) {
    IPcapHandle::Stats stats;
    if (index >= handleDrops_.size() || !handle.stats(stats)) return;
    uint64_t& seen = handleDrops_[index];
    if (stats.dropped <= seen && !report) return;
    if (stats.dropped > seen) captureDrops_.fetch_add(stats.dropped - seen);
    // The baseline never goes down, so a smaller reading is not counted again when the count
    // climbs back.
    seen = std::max(seen, stats.dropped);
    TLOG(logger, LL_NOTICE, "capture handle " << index << " dropped " << stats.dropped << " of " << stats.received
                                              << " frames (the interface dropped " << stats.ifDropped << ")");
}

void RawNetworkInterface::captureLoop(IPcapHandle& handle, size_t index) {
    // nextCheck starts at the clock's epoch, so the first frame reads the drop counters; after
    // that at most once per kDropCheck, and only while frames arrive.
    std::chrono::steady_clock::time_point nextCheck{};
    IPcapHandle::FrameCallback callback = [this, &handle, index, &nextCheck](const pcap_pkthdr* header,
                                                                             const uint8_t* bytes,
                                                                             const IPcapHandle::FrameMarks& marks) {
        packetHandler(header, bytes, marks);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextCheck) {
            nextCheck = now + kDropCheck;
            readDrops(handle, index, false);
        }
    };
    std::chrono::milliseconds backoff{0};
    while (!stopping_.load()) {
        // -2 (broken) or a stop ends capture; -1 counts an error and waits before retrying; any
        // other result restarts the loop at once.
        int result = handle.loop(callback);
        TLOG(logger, LL_ERROR, "pcap loop returned - " << result);
        if (result == -2 || stopping_.load()) break;
        if (result == -1) {
            captureErrors_.fetch_add(1);
            TLOG(logger, LL_ERROR, "pcap loop break : " << handle.error());
            // A failing device must not become a busy loop at real-time priority.
            backoff = frameSeen_.exchange(false) ? kFirstBackoff : nextBackoff(backoff);
            if (!waitBackoff(backoff)) break;
        }
    }
    TLOG(logger, LL_NOTICE, "run loop exiting");
}

// A frame of another VLAN reaches a capture on the VLAN's parent device with its tag taken off.
void RawNetworkInterface::dropTagged(const IPcapHandle::FrameMarks& marks) {
    // Every tagged frame is counted; the warning with the running count is rate-limited by
    // taggedLog_.
    const uint64_t count = taggedFrames_.fetch_add(1) + 1;
    uint64_t held = 0;
    if (!taggedLog_.admit(steadyClockMs(), held)) return;
    TLOG(logger, LL_WARN, "Dropping frame tagged for VLAN " << (marks.vlanTci & 0x0fff) << " (not a frame of "
                                                            << ifName_ << "), " << count << " dropped so far");
}

void RawNetworkInterface::packetHandler(const pcap_pkthdr* header, const uint8_t* bytes,
                                        const IPcapHandle::FrameMarks& marks) {
    // Tagged frames are dropped before any length check.
    if (marks.tagged) {
        dropTagged(marks);
        return;
    }
    const size_t length = header->caplen;
    TLOG(logger, LL_DEBUG, "raw interface packet handler len : " << header->len << " caplen : " << header->caplen);
    if (length == 0) return;
    uint64_t held = 0;
    // Oversized means longer than kReceiveCapacity, or cut by the snap length (len differs from
    // caplen).
    if (length > kReceiveCapacity || header->len != header->caplen) {
        if (oversizedLog_.admit(steadyClockMs(), held))
            TLOG(logger, LL_ERROR,
                 "Dropping oversized frame of " << header->len << " bytes" << heldBackNote(held, "drops"));
        return;
    }
    // Room for the Ethernet header and a minimal IPv4 header is needed before the destination
    // address, 16 bytes into the IP header, is read.
    if (length < kMinFrame) {
        if (shortLog_.admit(steadyClockMs(), held))
            TLOG(logger, LL_ERROR, "Dropping short frame of " << length << " bytes" << heldBackNote(held, "drops"));
        return;
    }
    // Tells the capture loops that frames are arriving, which resets their backoff.
    frameSeen_.store(true);
    // The frame is copied into a fresh Packet, because the ring slot's bytes go back to the kernel
    // once the callback returns.
    auto packet = std::make_shared<Packet>(kReceiveCapacity);
    packet->put(length);
    uint8_t* raw = packet->getRawPacket();
    std::memcpy(raw, bytes, length);
    packet->setL2HeaderStart(raw);
    packet->setL3HeaderStart(raw + kHeader);
    packet->setChecksumStatus(marks.checksum);
    const uint8_t* dst = raw + kHeader + 16;
    in_addr local = localAddr_;
    // Compared in network byte order with localAddr_; frames for another address are dropped with
    // a rate-limited log.
    if (std::memcmp(dst, &local, 4) == 0) {
        // Counted as received before the handler runs: whoever the handler wakes sees the count.
        rxBytes_.fetch_add(length);
        rxPackets_.fetch_add(1);
        PacketHandler handler = handler_.load();
        if (handler != nullptr) {
            try {
                // A std::exception from the handler is logged, rate-limited, and swallowed, so it
                // does not unwind into the capture loop.
                handler(packet, handlerContext_.load());
            } catch (const std::exception& e) {
                if (handlerErrorLog_.admit(steadyClockMs(), held))
                    TLOG(logger, LL_ERROR, "raw packet handler threw: " << e.what() << heldBackNote(held, "failures"));
            }
        }
    } else if (otherAddressLog_.admit(steadyClockMs(), held)) {
        TLOG(logger, LL_ERROR, "Dropping pkt " << dotted(raw + kHeader + 12) << " -> " << dotted(dst)
                                               << heldBackNote(held, "drops"));
    }
}

// A frame shorter than kMinFrame, without a buffer, or whose IPv4 protocol byte (offset 9) is not
// UDP is refused without a log; only the too-large case logs. Accepted frames are counted before
// they are sent.
bool RawNetworkInterface::prepareFrame(IPacket& packet) const {
    const size_t size = packet.getSize();
    uint8_t* raw = packet.getRawPacket();
    if (size < kMinFrame || raw == nullptr || raw[kHeader + 9] != IPPROTO_UDP) return false;
    if (size > kMaxFrame) {
        uint64_t held = 0;
        if (tooLargeLog_.admit(steadyClockMs(), held))
            TLOG(logger, LL_ERROR, "Dropping packet because it's too large : " << size << heldBackNote(held, "drops"));
        return false;
    }
    txBytes_.fetch_add(size);
    txPackets_.fetch_add(1);
    // Destination is the gateway's MAC, source the interface's; the EtherType and everything after
    // it are left as the packet has them.
    std::memcpy(raw, gatewayMac_.addr, 6);
    std::memcpy(raw + 6, localMac_.addr, 6);
    return true;
}

void RawNetworkInterface::writeFailed(size_t size) const {
    // errno is saved before the logging calls can change it; writes are disabled, so later write
    // and writeBatch calls return 0, and then the call throws.
    int err = errno;
    TLOG(logger, LL_ERROR, "error send raw packet " << getErrnoString(err));
    TLOG(logger, LL_ERROR, "packet size : " << size);
    writeEnabled_.store(false);
    T_THROW(INetworkInterface::Exception, "raw write error");
}

int RawNetworkInterface::write(std::shared_ptr<IPacket> packet) const {
    // Returns 0 for a null packet, when writes are disabled or the interface is stopped, and for a
    // frame prepareFrame refuses; an inject result of -1 throws through writeFailed.
    if (!packet || !writeEnabled_.load() || !running_.load()) return 0;
    if (!prepareFrame(*packet)) return 0;
    int result = outHandle_->inject(packet->getRawPacket(), packet->getSize());
    if (result != -1) return result;
    writeFailed(packet->getSize());
}

int RawNetworkInterface::writeBatch(const std::vector<std::shared_ptr<IPacket>>& packets) const {
    if (!writeEnabled_.load() || !running_.load()) return 0;
    // Reused by each sending thread without allocating; frames prepareFrame refuses are left out,
    // and the result is the sum of the lengths sent.
    thread_local std::vector<IPcapHandle::OutFrame> frames;
    frames.clear();
    for (const auto& packet : packets) {
        if (packet && prepareFrame(*packet)) frames.push_back({packet->getRawPacket(), packet->getSize()});
    }
    int bytes = 0;
    size_t sent = 0;
    while (sent < frames.size()) {
        // A short count sends the rest from the first frame that did not go; none goes twice.
        int result = outHandle_->injectBatch(frames.data() + sent, frames.size() - sent);
        if (result > 0) {
            for (size_t i = sent; i < sent + static_cast<size_t>(result); ++i) bytes += static_cast<int>(frames[i].length);
            sent += static_cast<size_t>(result);
            continue;
        }
        // EINTR retries from the same frame; a count of 0 becomes EIO so writeFailed has an error
        // to report.
        if (result < 0 && errno == EINTR) continue;
        if (result == 0) errno = EIO;
        // As one write: the frames after the failed one are not sent, writes stop until repair.
        writeFailed(frames[sent].length);
    }
    return bytes;
}
