// The flow table of the data path: one record per tunnelled IPv4 flow, the reverse table from
// NAT port to flow, the pool of free NAT ports, and a thread that collects idle flows.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "products/travo/prepared_pool.h"
#include "utils/ip_addr.h"
#include "utils/log_rate_limit.h"
#include "utils/packet.h"
#include "utils/posix/mutex.h"
#include "utils/posix/thread.h"
#include "utils/tasio.h"

// Milliseconds of CLOCK_BOOTTIME: flow ages and the data-path check survive wall-clock steps
// and count the time the host slept.
int64_t flowClockMs();

// The key of a flow within its protocol. Addresses are kept as /32 host values.
struct FlowTuple {
    Ipv4Addr srcAddr;
    uint16_t srcPort = 0;
    Ipv4Addr dstAddr;
    uint16_t dstPort = 0;

    FlowTuple() = default;
    FlowTuple(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport);
    bool operator==(const FlowTuple& other) const;
};

struct FlowTupleHash {
    size_t operator()(const FlowTuple& tuple) const;
};

// The close events the packet paths report for a TCP flow.
enum TCP_STATE_FLAGS : uint32_t {
    TCP_LOCAL_FIN = 0,
    TCP_LOCAL_ACK = 1,
    TCP_REMOTE_FIN = 2,
    TCP_REMOTE_ACK = 3,
};

// A flow's key and IV wrapped (RSA PKCS#1 v1.5) under the gateway key in publicKey (PEM text).
// Shared, never changed: metadata re-sends and repeated SYNs reuse it.
struct WrappedFlowKey {
    std::shared_ptr<const std::string> publicKey;
    std::vector<uint8_t> block;
};

// Key material of one new flow, drawn and wrapped ahead of time. Wiped when destroyed.
struct FlowKeyMaterial {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    std::shared_ptr<const WrappedFlowKey> wrapped;

    FlowKeyMaterial() = default;
    FlowKeyMaterial(const FlowKeyMaterial&) = default;
    FlowKeyMaterial& operator=(const FlowKeyMaterial&) = default;
    FlowKeyMaterial(FlowKeyMaterial&& other) noexcept;
    FlowKeyMaterial& operator=(FlowKeyMaterial&& other) noexcept;
    ~FlowKeyMaterial() { wipe(); }
    void wipe();
};

// One flow. A value type: the table hands out copies only.
struct FlowInfo {
    uint16_t protocol = 0;
    Ipv4Addr dstAddr;
    uint16_t dstPort = 0;
    Ipv4Addr srcAddr;
    uint16_t srcPort = 0;
    uint16_t natPort = 0;
    int64_t lastPacketTime = 0;
    int64_t metaSentTime = 0;
    int64_t lastKeepaliveTime = 0;
    bool acked = false;
    bool encrypt = false;
    bool dropped = false;
    std::vector<uint8_t> symmetricKey;
    std::vector<uint8_t> symmetricIV;
    bool tcpClosing = false;
    bool finSentLocal = false;
    bool ackSentLocal = false;
    bool finReceived = false;
    bool ackReceived = false;
    // Sequence numbers of the program's and the remote end's FIN (valid once finSentLocal and
    // finReceived are set): an ACK completes a side's close only when it covers that side's FIN.
    uint32_t localFinSeq = 0;
    uint32_t remoteFinSeq = 0;
    // Set when the close completed: the flow is kept until then for late retransmissions.
    int64_t lingerUntil = 0;
    int udpSocket = 0;
    // Sequence tracking of a TCP flow, against blind resets from the gateway side.
    uint32_t localIsn = 0;        // the program's SYN
    bool remoteSynSeen = false;   // the remote end's SYN-ACK passed
    uint32_t remoteNextSeq = 0;   // the sequence number expected next from the remote end
    uint32_t localWindow = 0;     // the program's last advertised receive window, scaled
    int8_t localWscale = -1;      // window scale of the program's SYN; -1 none
    bool remoteWscale = false;    // the remote end's SYN-ACK offered window scaling
    // The key and IV wrapped for the metadata block, kept until the gateway acknowledges the flow.
    std::shared_ptr<const WrappedFlowKey> wrappedKey;
    // UDP and ICMP: the metadata was re-sent (the first block or its answer may have been lost).
    bool metaResent = false;
    // UDP and ICMP: the flow's first datagram as carried, kept until the gateway acknowledges the
    // flow, to be sent again when the acknowledgement follows a re-sent block.
    std::shared_ptr<const std::vector<uint8_t>> firstDatagram;

    // The table's answer when there is no such flow: dstPort 0 and the unspecified address.
    bool isEmpty() const { return dstPort == 0 && dstAddr == Ipv4Addr(); }
};

// The fields of a TCP segment that sequence tracking reads (host order).
struct TcpSegmentView {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    int8_t wscale = -1;  // the window scale option of a SYN; -1 none
    uint32_t dataLen = 0;
};

// What a reset from the gateway side may do to its flow.
enum TcpResetCheck {
    TCP_RESET_ACCEPTED,   // the sequence number the flow expects next: the flow goes
    TCP_RESET_IN_WINDOW,  // inside the program's window: only the program's stack may judge it
    TCP_RESET_OUTSIDE,    // blind or stale: dropped
};

// Destination ports whose flows are carried unencrypted.
extern const std::set<int> noEncryptPorts;

// What the table takes from the host; tests replace the parts they need.
struct FlowTableOptions {
    static constexpr const char* kPortRangePath = "/proc/sys/net/ipv4/ip_local_port_range";

    std::string portRangePath = kPortRangePath;
    // Millisecond clock for flow ages; empty: flowClockMs.
    std::function<int64_t()> clock;
    // Fills n bytes, returns 1 on success (RAND_bytes' contract); empty: RAND_bytes.
    std::function<int(unsigned char*, int)> randomBytes;
    // Descriptors the process may have open; 0: its RLIMIT_NOFILE.
    size_t descriptorLimit = 0;
    // Opens what holds a flow's NAT port on the host: a descriptor the table closes on release,
    // 0 for a port held without one, or -errno. Empty: a UDP socket bound to the address and port.
    std::function<int(const Ipv4Addr&, uint16_t)> holdPort;
};

// Hands out key material made ahead of time; false when there is none (the table then draws the
// key and IV itself, and the block is wrapped when it is built).
using FlowKeySource = std::function<bool(FlowKeyMaterial&)>;

class flowInfoThread : public Thread {
public:
    static constexpr uint16_t kDefaultPortFirst = 49152;
    static constexpr uint16_t kDefaultPortLast = 65535;
    static constexpr int64_t kCollectPeriodMs = 30000;
    static constexpr int64_t kIdleNonTcpMs = 30000;
    static constexpr int64_t kIdleTcpMs = 60000;
    static constexpr int64_t kIdleAckedTcpMs = 300000;
    static constexpr int64_t kKeepaliveMs = 15000;
    static constexpr int64_t kResendMs = 250;
    // How long a gracefully closed TCP flow stays, so that late retransmissions of either FIN and
    // of the last ACK still pass: the first two retransmissions at an RTO up to about 1.6 s (the
    // 1 s initial RTO included), while a NAT port is held only briefly after its close.
    static constexpr int64_t kLingerMs = 5000;
    // Ports tried for one new flow when other programs hold them.
    static constexpr int kHoldAttempts = 8;
    // At most one ERROR line per this period for failed placeholders.
    static constexpr int64_t kHoldErrorPeriodMs = 1000;
    // Placeholder sockets set up ahead of time by a background thread while the table runs.
    static constexpr size_t kPreparedSockets = 256;
    // A released NAT port stays held (its placeholder open, out of the pool) this long: the
    // gateway forwards to it while it keeps the flow, up to 300 s after the last packet or
    // keep-alive, which the agent sends until the release.
    static constexpr int64_t kPortQuarantineMs = 600000;
    // Descriptors left to the prepared sockets and the rest of the process: when flows and
    // quarantined ports would take more, a new flow takes the oldest quarantined port and socket.
    static constexpr size_t kDescriptorReserve = 1024;

    flowInfoThread();
    explicit flowInfoThread(const FlowTableOptions& options);
    ~flowInfoThread() override;

    // Starts the collection thread; throws Thread::Exception when it runs. Always true.
    bool start();
    // Stops the collection thread and joins it (not when called on that thread itself).
    void stop() override;
    bool running();
    void* run() override;

    void flowInfoGCTimeoutCallback(const std::error_code& ec);
    // One collection pass.
    void flowInfoGCCheckFlows();

    // Finds and refreshes the flow, or creates it unless lookupOnly. A new flow gets a NAT port it
    // holds on the host (a socket bound to natAddr and that port) and its key material from the
    // key source, or drawn here when the source has none. The empty record when there is
    // no flow (also when no NAT port is free or none could be held). Throws T::Exception when key
    // material cannot be drawn; the flow is then removed again.
    FlowInfo update(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport, Ipv4Addr natAddr,
                    bool lookupOnly);
    FlowInfo get(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport);
    // Finds the flow that owns the NAT port and refreshes it.
    FlowInfo get(uint16_t natPort);
    // Refreshes the flow that owns the NAT port.
    void touch(uint16_t natPort);
    // The per-packet forms: copy the flow into out, reusing out's storage (no allocation once out
    // has held key material). By tuple, the flow is refreshed when refresh is set and it is not
    // dropped; by NAT port, always (as get). False, out untouched, when there is no such flow.
    bool find(u_char protocol, const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
              FlowInfo& out, bool refresh);
    bool find(uint16_t natPort, FlowInfo& out, bool refresh = true);
    bool flowExists(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport);
    // Where new flows take their key material first; empty: always drawn by the table.
    void setKeySource(FlowKeySource source);
    // Keeps a block wrapped on the packet path with the flow it was made for (same NAT port and
    // key), for its re-sends; false when that flow is gone.
    bool keepWrappedKey(const FlowInfo& flow, std::shared_ptr<const WrappedFlowKey> wrapped);
    // Whether the packet (Ethernet header, then IPv4) opens a new flow.
    bool firstPacket(std::shared_ptr<IPacket> packet);
    bool ackFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport);
    // As ackFlow; when this acknowledgement is the flow's first and its metadata had been re-sent,
    // firstDatagram takes the flow's kept first datagram (the gateway may have dropped it as data
    // of a flow it did not know yet), to be sent again.
    bool ackFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport,
                 std::shared_ptr<const std::vector<uint8_t>>& firstDatagram);
    // Keeps the first datagram of the unacknowledged flow that owns natPort; false when there is none.
    bool keepFirstDatagram(uint16_t natPort, std::shared_ptr<const std::vector<uint8_t>> frame);
    bool dropFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport);
    // Records a close event; true once all four close flags are set.
    bool updateTCPState(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport,
                        TCP_STATE_FLAGS flag);
    void deleteFlow(u_char protocol, Ipv4Addr src, uint16_t sport, Ipv4Addr dst, uint16_t dport);
    void deleteFlow(uint16_t natPort);
    // Close tracking of a TCP segment other than a reset: of the program (by tuple) or of the
    // remote end (by NAT port, sequence number restored). Records the segment's FIN and whether
    // its ACK covers the other side's FIN; true when this segment completes the close (both FINs
    // acknowledged). The flow then stays kLingerMs, and goes with the first lookup, keep-alive
    // selection or collection pass after that.
    bool closeLocalTcp(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
                       const TcpSegmentView& seg);
    bool closeRemoteTcp(uint16_t natPort, const TcpSegmentView& seg);
    // Sequence tracking: a segment of the program (tunnel side) and one of the remote end (by NAT
    // port, after its sequence number is restored). The second judges a reset before it is acted on;
    // every other segment, and a port without a TCP flow, answers TCP_RESET_ACCEPTED.
    void trackLocalTcp(const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst, uint16_t dport,
                       const TcpSegmentView& seg);
    TcpResetCheck trackRemoteTcp(uint16_t natPort, const TcpSegmentView& seg);
    // Appends flows due for a keep-alive and stamps them.
    void getIdled(std::vector<FlowInfo>& out);
    // Appends unacknowledged UDP and ICMP flows due for a metadata re-send and stamps them.
    void getResend(std::vector<FlowInfo>& out);
    void flushFlows();

    // Takes the front port of the pool; 0 when the pool is empty. Call with the table locked.
    uint16_t getPort();
    // Returns a port to the back of the pool. Call with the table locked.
    void addfreePort(uint16_t port);

    uint16_t getPortRangeFirst() const { return portRangeFirst; }
    uint16_t getPortRangeLast() const { return portRangeLast; }
    // Snapshots for diagnostics and tests.
    std::vector<uint16_t> freePorts();
    // Released ports still held, oldest first.
    std::vector<uint16_t> quarantinedPorts();
    size_t flowCount();
    size_t natCount();
    size_t preparedSockets();

    // Attaches the filter that drops every datagram a placeholder socket receives; false (errno
    // set) when it could not. Whether the one shared program is used, not a filter per socket.
    static bool attachDropFilter(int fd);
    static bool sharedDropFilter();

    // Parses the text of ip_local_port_range ("first last"); false unless both are ports and
    // first is below last.
    static bool parsePortRange(const std::string& text, uint16_t& first, uint16_t& last);

private:
    // The reverse table's value: which protocol table holds the flow, and its key there.
    struct SnatEntry {
        u_char protocol = 0;
        FlowTuple tuple;
    };
    typedef std::unordered_map<FlowTuple, FlowInfo, FlowTupleHash> FlowTable;
    // A released port and what still holds it.
    struct QuarantinedPort {
        uint16_t port = 0;
        int fd = 0;
        int64_t releasedAt = 0;
    };

    void readPortRange(const std::string& path);
    void fillPool();
    int64_t now() const;
    // The protocol's table, or null (never creates one).
    FlowTable* findTable(u_char protocol);
    FlowInfo* findFlow(u_char protocol, const FlowTuple& key);
    // Quarantines the port with its socket (or, for a flow never announced, closes the socket and
    // returns the port), erases the reverse entry and the record.
    FlowTable::iterator releaseLocked(FlowTable& table, FlowTable::iterator it, bool quarantine = true);
    // One segment's part in the close of its TCP flow (closeLocalTcp, closeRemoteTcp).
    bool closeStepLocked(FlowInfo& info, const TcpSegmentView& seg, bool local);
    // Releases the closed flows whose linger has ended by t.
    void releaseLingeringLocked(int64_t t);
    // Returns the ports whose quarantine has ended (every one when all is set) to the pool, and
    // closes their sockets.
    void endQuarantine(int64_t t, bool all);
    // With the pool empty: the oldest quarantined port, its socket in fd when that is still bound
    // to natAddr (else closed, fd 0); 0 when none is quarantined.
    uint16_t reclaimQuarantined(const Ipv4Addr& natAddr, int& fd, const char* reason);
    // Flows and quarantined ports hold all the descriptors they may.
    bool descriptorsShort() const;
    // A placeholder socket: a UDP socket with a small receive buffer and (filter set) a filter
    // that drops every datagram, not yet bound (-errno on failure); the bind then holds the port.
    static int preparePlaceholder(bool filter = true);
    static int bindPlaceholder(int fd, const Ipv4Addr& natAddr, uint16_t natPort);
    static int openHostSocket(const Ipv4Addr& natAddr, uint16_t natPort);
    // The default holdPort: a socket set up ahead of time when there is one, else a new one.
    int holdWithPreparedSocket(const Ipv4Addr& natAddr, uint16_t natPort);
    // Takes a pool port and holds it on the host; 0 (logged) when none could be held.
    uint16_t takeHeldPort(const Ipv4Addr& natAddr, int& fd, const FlowTuple& key, u_char protocol);
    // Rate-limited ERROR line of a failed placeholder.
    void logHoldFailure(const std::string& text);
    void logTupleOp(const char* prefix, u_char protocol, uint16_t sport, uint16_t dport, const Ipv4Addr& dst);

    std::shared_ptr<T::Asio::io_service> ioService;
    std::unique_ptr<T::Asio::timer_base> gcTimer;
    std::map<uint8_t, FlowTable> flowInfoMap;
    std::unordered_map<uint16_t, SnatEntry> snatInfoMap;
    Mutex tableMutex;
    uint16_t portRangeFirst = kDefaultPortFirst;
    uint16_t portRangeLast = kDefaultPortLast;
    std::deque<uint16_t> unusedPorts;
    // Closed TCP flows in the order their linger ends: (lingerUntil, natPort). An entry whose
    // flow has gone, or whose port serves another flow, is skipped.
    std::deque<std::pair<int64_t, uint16_t>> lingering_;

    std::function<int64_t()> clock_;
    std::function<int(unsigned char*, int)> randomBytes_;
    std::function<int(const Ipv4Addr&, uint16_t)> holdPort_;
    FlowKeySource keySource_;
    PreparedPool<int> preparedSockets_;
    LogRateLimit holdErrorLog_{kHoldErrorPeriodMs};
    LogRateLimit reclaimLog_{kHoldErrorPeriodMs};
    std::deque<QuarantinedPort> quarantine_;
    size_t descriptorLimit_ = 0;
};
