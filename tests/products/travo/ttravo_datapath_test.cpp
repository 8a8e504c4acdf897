// labels: asan tsan
// The flow data path in process: a fake tunnel hands packets to the core's handlers, the fake raw
// interface records what leaves, a gateway written from the wire format (tools/gateway_codec)
// answers, and the raw handler's results reach the fake tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "products/travo/dns_bypass_relay.h"
#include "products/travo/flow_carriage.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_key_pool.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/t_travo.h"
#include "tests/support/fake_network_interface.h"
#include "tests/support/frame_packet.h"
#include "tests/support/log_capture.h"
#include "tests/support/travo_fakes.h"
#include "tools/gateway_codec/gateway_codec.h"

namespace gc = GatewayCodec;

namespace {

// Feeds frames straight to the core's static handlers, without a state machine. fromApp plays the
// tunnel reader and fromGateway the raw capture, while sent() and delivered() drain what the fake
// raw and tunnel interfaces recorded. GatewaySide plays the gateway: it unwraps each flow's
// metadata block with a fixed RSA key pair and answers with datagrams, carried TCP segments and
// signed replies built by the gateway codec. The fixture swaps in a test clock and a scripted NAT
// port holder, so time moves only when nowMs is advanced. FIN to ACK are the TCP flag bits.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
// The agent token stored by the fixture; every announcement the gateway unwraps must carry it back
// unchanged.
const char* const kToken = "agent-token-0123456789";

// inet_pton writes network byte order, so the result compares directly with address bytes copied
// out of frames; text that does not parse leaves 0.
uint32_t addr(const char* text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

// kApp is the application's address inside the tunnel, kPhysical the core's physical address that
// appears as source on the wire, and kGateway the gateway it sends to.
const uint32_t kApp = addr("172.86.175.254");
const uint32_t kRemote = addr("198.51.100.7");
const uint32_t kPhysical = addr("192.0.2.10");
const uint32_t kGateway = addr("203.0.113.5");
constexpr uint16_t kGatewayPort = 4500;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One 2048-bit key pair for the whole run, made on first use and never deleted, so the slow
// generation happens once and the key outlives every test.
gc::KeyPair& gatewayKeys() {
    static gc::KeyPair* keys = new gc::KeyPair(gc::KeyPair::generate(2048));
    return *keys;
}

// A tunnel packet as the tunnel reader builds it: a 2048-byte buffer, Ethernet header first.
using travotest::packetOf;

// Big-endian reads of 16 and 32 bits from frame bytes; be32 is built from two be16 reads.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

// Checks the IPv4 header and transport checksums of a frame written to the tunnel.
void expectValidPacket(const std::vector<uint8_t>& f) {
    // 14 bytes of Ethernet and 20 of IPv4 is the least a frame may hold; the IPv4 header is taken
    // to have no options.
    ASSERT_GE(f.size(), 34u);
    const uint8_t* ip = &f[14];
    // The IPv4 total length plus the Ethernet header must equal the frame size exactly, so no
    // trailing bytes are allowed.
    EXPECT_EQ(be16(ip + 2) + 14u, f.size());
    // A header whose checksum field is right sums to zero.
    EXPECT_EQ(gc::internetChecksum(ip, 20), 0);
    uint32_t src, dst;
    std::memcpy(&src, ip + 12, 4);
    std::memcpy(&dst, ip + 16, 4);
    // ICMP's checksum covers only its own bytes; TCP and UDP also cover the pseudo-header of
    // addresses and protocol.
    const size_t l4len = be16(ip + 2) - 20;
    if (ip[9] == IPPROTO_ICMP)
        EXPECT_EQ(gc::internetChecksum(ip + 20, l4len), 0);
    else
        EXPECT_EQ(gc::pseudoHeaderChecksum(src, dst, ip[9], ip + 20, l4len), 0);
}

// Counts calls to stopNetworkIntfMonitor instead of stopping anything; the repair tests read this
// count as the number of repair requests a raw write failure made.
class TestCore : public tTravo {
public:
    using tTravo::tTravo;
    void stopNetworkIntfMonitor() override { ++monitorStops; }
    std::atomic<int> monitorStops{0};
};

// The gateway's view of the flows it was told about, by NAT port.
struct GatewaySide {
    // Keyed by NAT port and filled by learn(). tcp() and reply() look flows up with at(), so a
    // port that was never learned throws.
    std::map<uint16_t, gc::FlowAnnouncement> flows;

    // Unwraps a block for the NAT port and remembers the flow.
    gc::FlowAnnouncement learn(uint16_t natPort, const std::vector<uint8_t>& block) {
        gc::FlowAnnouncement a;
        // If parsing fails, the expectation fails but a default announcement is still stored for
        // the port.
        EXPECT_EQ(gc::parseFlowMetadata(gatewayKeys(), block.data(), block.size(), a), gc::OK);
        flows[natPort] = a;
        return a;
    }
    // A datagram from the gateway to the flow's NAT port.
    std::vector<uint8_t> datagram(uint16_t natPort, const std::vector<uint8_t>& payload) const {
        return gc::buildDatagram(kGateway, kGatewayPort, kPhysical, natPort, payload);
    }
    // The carriage of a TCP segment from the remote end, data encrypted when the flow asks.
    std::vector<uint8_t> tcp(uint16_t natPort, uint32_t seq, uint32_t ack, uint8_t flags,
                             std::vector<uint8_t> data) const {
        // The ports are swapped: the segment goes from the flow's destination port to its source
        // port, as the remote end would send it.
        const gc::FlowAnnouncement& a = flows.at(natPort);
        // Only the data goes through crypt, before the segment is built; the headers stay clear.
        if (a.encrypt)
            gc::crypt(a.flowKey, data);
        return datagram(natPort, gc::tcpToCarriage(gc::tcpSegment(a.dstPort, a.srcPort, seq, ack, flags, data)));
    }
    std::vector<uint8_t> reply(uint16_t natPort, const std::vector<uint8_t>& records) const {
        // The records are signed under the flow's key; datagram() then carries the reply to the
        // core.
        return gc::buildReply(flows.at(natPort).flowKey, records);
    }
};

class DatapathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // LL_DEBUG, so that logged() and flowLogged() can match the handlers' debug lines.
        log = LogCapture::install(LL_DEBUG);
        factory = std::make_shared<travotest::FakeClassFactory>();
        std::shared_ptr<IGatewayClassFactory> f = factory;
        TravoParts parts;
        parts.platform = std::make_shared<travotest::FakeTravoPlatform>();
        core = std::make_unique<TestCore>(f, parts);
        // The flow table gets the test clock and a port holder that calls holdPort, so no socket
        // is opened and time is whatever nowMs says.
        FlowTableOptions options;
        options.clock = [this] { return nowMs.load(); };
        options.holdPort = [this](const Ipv4Addr&, uint16_t port) { return holdPort(port); };
        core->flowThread = std::make_unique<flowInfoThread>(options);
        // The data path check reads the same clock and counts probes instead of sending them.
        core->datapathClock = [this] { return nowMs.load(); };
        core->datapathProbe = [this] { ++probes; };
        // Token, gateway public key and gateway address go in through the agent config; the wire
        // addresses and port are set directly on the core.
        KelvoConfig config = *core->getAgentConfig();
        config.kelvo_token = kToken;
        config.public_key = gatewayKeys().publicPem();
        config.kvsg_ip = "203.0.113.5";
        core->setAgentConfig(config);
        core->physicalAddress = Ipv4Addr(kPhysical, 32);
        core->gatewayAddress = Ipv4Addr(kGateway, 32);
        core->gatewayPort = kGatewayPort;
        core->tunnelAddress = Ipv4Addr(kApp, 32);
        core->authHost = "auth.example.com";
        raw = std::make_shared<FakeNetworkInterface>();
        tun = std::make_shared<FakeNetworkInterface>("Skyvane Exchange Client");
        // The fakes are handed to the core directly; nothing here starts them.
        core->rawInterface = raw;
        core->tunInterface = tun;
    }
    // Members are destroyed in reverse order, which would free the fakes, nowMs and the
    // port-holding fields before the core whose clocks and port holder use them; resetting the
    // core here ends it first.
    void TearDown() override { core.reset(); }

    // Calls the static handler with the core as its context pointer.
    void fromApp(const std::vector<uint8_t>& frame) { tTravo::tunPacketHandler(packetOf(frame), core.get()); }
    void fromGateway(const std::vector<uint8_t>& frame,
                     IPacket::ChecksumStatus status = IPacket::ChecksumStatus::Unmarked) {
        auto packet = packetOf(frame);
        // The checksum status is what the capture says about the UDP checksum. Unmarked, the
        // default, leaves the core to verify it itself.
        packet->setChecksumStatus(status);
        tTravo::rawPacketHandler(packet, core.get());
    }

    std::vector<uint8_t> appTcp(uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags,
                                const std::vector<uint8_t>& data = {}, uint16_t dport = 80, uint16_t window = 65535,
                                const std::vector<uint8_t>& options = {}) {
        // Window and options default to 65535 and none; openTcp passes options so that a SYN can
        // announce a window scale.
        return gc::buildIpv4Frame(kApp, kRemote, IPPROTO_TCP,
                                  gc::tcpSegment(sport, dport, seq, ack, flags, data, window, options));
    }
    std::vector<uint8_t> appUdp(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& data,
                                uint32_t dst = kRemote) {
        // The UDP header is filled by hand with the ports and a length of 8 plus the data; its
        // checksum bytes stay 0. dst defaults to the remote end, and the DNS test passes a
        // resolver instead.
        std::vector<uint8_t> l4(8 + data.size());
        l4[0] = sport >> 8, l4[1] = sport & 0xFF, l4[2] = dport >> 8, l4[3] = dport & 0xFF;
        l4[4] = (8 + data.size()) >> 8, l4[5] = (8 + data.size()) & 0xFF;
        std::copy(data.begin(), data.end(), l4.begin() + 8);
        return gc::buildIpv4Frame(kApp, dst, IPPROTO_UDP, l4);
    }
    std::vector<uint8_t> appPing(uint16_t id, uint16_t seq, size_t dataLen = 56) {
        // An echo request (type 8, code 0) with identifier and sequence, dataLen bytes of 0x5A,
        // IPv4 id 777 and TTL 61. The default 56 bytes make an 84-byte IPv4 packet.
        std::vector<uint8_t> l4(8 + dataLen, 0x5A);
        l4[0] = 8, l4[1] = 0, l4[2] = l4[3] = 0;
        l4[4] = id >> 8, l4[5] = id & 0xFF, l4[6] = seq >> 8, l4[7] = seq & 0xFF;
        return gc::buildIpv4Frame(kApp, kRemote, IPPROTO_ICMP, l4, 777, 61);
    }

    // The datagrams written to the raw interface since the last call, all well formed.
    std::vector<gc::Datagram> sent() {
        // Every write must parse as a datagram from the physical address to the gateway's address
        // and port, with a zero flags and fragment field. Clearing the writes afterwards means
        // each call sees only new traffic.
        std::vector<gc::Datagram> out;
        for (const auto& f : raw->writes()) {
            gc::Datagram d;
            std::string why;
            EXPECT_TRUE(gc::parseDatagram(f.data(), f.size(), d, &why)) << why;
            EXPECT_EQ(d.srcAddr, kPhysical);
            EXPECT_EQ(d.dstAddr, kGateway);
            EXPECT_EQ(d.dstPort, kGatewayPort);
            EXPECT_EQ(d.fragOff, 0);
            out.push_back(d);
        }
        raw->clearWrites();
        return out;
    }
    std::vector<std::vector<uint8_t>> delivered() {
        // Frames the core wrote to the tunnel, in order; the list is cleared so each call sees
        // only new ones.
        auto w = tun->writes();
        tun->clearWrites();
        return w;
    }
    bool logged(const std::string& text) {
        // Only lines from the "t_travo" source are searched; flowLogged does the same for
        // "flowInfo".
        for (const auto& t : log->texts("t_travo"))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Opens a TCP flow from app port sport: returns its NAT port; the gateway learns it.
    uint16_t openTcp(uint16_t sport, uint16_t dport = 80, uint32_t isn = 1000,
                     const std::vector<uint8_t>& options = {}) {
        // The SYN's metadata block rides as data after the TCP header of the carried segment; the
        // header length is skipped and the rest is unwrapped by the gateway side.
        fromApp(appTcp(sport, isn, 0, SYN, {}, dport, 65535, options));
        auto d = sent();
        EXPECT_EQ(d.size(), 1u);
        // Returns 0 when anything other than exactly one datagram left; the EXPECT above has
        // already failed.
        if (d.size() != 1)
            return 0;
        const auto seg = gc::tcpFromCarriage(d[0].payload, sport, dport);
        const size_t hl = gc::tcpHeaderLength(seg.data(), seg.size());
        gw.learn(d[0].srcPort, std::vector<uint8_t>(seg.begin() + hl, seg.end()));
        // The datagram's source port is the NAT port chosen for the flow.
        return d[0].srcPort;
    }
    // The gateway's SYN-ACK for the flow, carrying its acknowledgement; the flow is then acked.
    void acceptTcp(uint16_t nat, uint32_t seq, uint32_t ack, const std::vector<uint8_t>& options = {}) {
        const gc::FlowAnnouncement& a = gw.flows.at(nat);
        // The SYN-ACK carries the acknowledgement reply as its data. The core strips it, delivers
        // a bare SYN-ACK to the tunnel and marks the flow acked.
        fromGateway(gw.datagram(nat, gc::tcpToCarriage(gc::tcpSegment(a.dstPort, a.srcPort, seq, ack, SYN | ACK,
                                                                      gw.reply(nat, gc::ackRecord(a)), 65535,
                                                                      options))));
        EXPECT_EQ(delivered().size(), 1u);
        EXPECT_TRUE(core->flowThread->get(nat).acked);
    }
    // An established connection: the program's ISN local, the remote end's remote, the program's
    // ACK of the SYN-ACK sent; returns the NAT port.
    uint16_t establish(uint16_t sport, uint32_t local, uint32_t remote) {
        // The SYN-ACK acknowledges local + 1, and the program's ACK carries local + 1 and remote +
        // 1. For example, local 1000 and remote 9000 give an ACK with seq 1001 and ack 9001.
        const uint16_t nat = openTcp(sport, 80, local);
        acceptTcp(nat, remote, local + 1);
        fromApp(appTcp(sport, local + 1, remote + 1, ACK));
        EXPECT_EQ(sent().size(), 1u);
        return nat;
    }
    bool flowLogged(const std::string& text) {
        for (const auto& t : log->texts("flowInfo"))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
    // What holds a NAT port: refusals the test sets up, otherwise held without a socket.
    int holdPort(uint16_t port) {
        // Every port asked for is recorded. A non-zero holdErrno refuses every port with that
        // errno negated; otherwise busyAttempts refusals with EADDRINUSE come first, and after
        // that ports are held (0).
        tried.push_back(port);
        if (holdErrno != 0)
            return -holdErrno;
        if (busyAttempts > 0) {
            --busyAttempts;
            return -EADDRINUSE;
        }
        return 0;
    }

    std::shared_ptr<LogCapture> log;
    std::shared_ptr<travotest::FakeClassFactory> factory;
    std::unique_ptr<TestCore> core;
    std::shared_ptr<FakeNetworkInterface> raw;
    std::shared_ptr<FakeNetworkInterface> tun;
    // Test clock in milliseconds, moved only by the tests; its start value keeps times up to 60 s
    // in the past positive.
    std::atomic<int64_t> nowMs{1000000};
    std::atomic<int> probes{0};
    GatewaySide gw;
    // Ports handed to holdPort, in the order they were tried.
    std::vector<uint16_t> tried;
    int holdErrno = 0;
    int busyAttempts = 0;
};

TEST_F(DatapathTest, TcpOpenAcknowledgeDataBothWaysAndClose) {
    fromApp(appTcp(51000, 1000, 0, SYN));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The flow leaves from a NAT port, not from the application's own port.
    const uint16_t nat = out[0].srcPort;
    EXPECT_NE(nat, 51000);
    // The carried payload is turned back into a segment using the original ports given here.
    const auto syn = gc::tcpFromCarriage(out[0].payload, 51000, 80);
    ASSERT_FALSE(syn.empty());
    // The SYN keeps the program's ISN 1000 and carries only the SYN flag.
    EXPECT_EQ(be32(&syn[4]), 1000u);
    EXPECT_EQ(syn[13], SYN);
    const size_t hl = gc::tcpHeaderLength(syn.data(), syn.size());
    const auto a = gw.learn(nat, std::vector<uint8_t>(syn.begin() + hl, syn.end()));
    // The unwrapped block names the agent token, the physical address, the flow's real destination
    // and its ports; a TCP flow asks for encryption.
    EXPECT_EQ(a.token, kToken);
    EXPECT_EQ(a.agentAddr, kPhysical);
    EXPECT_EQ(a.dstAddr, kRemote);
    EXPECT_EQ(a.srcPort, 51000);
    EXPECT_EQ(a.dstPort, 80);
    EXPECT_EQ(a.protocol, IPPROTO_TCP);
    EXPECT_TRUE(a.encrypt);
    EXPECT_TRUE(logged("TCP First Packet found: Dst = 198.51.100.7:80 SRC:SNAT Port = 51000:"));

    // SYN-ACK carrying the acknowledgement: delivered without the reply, the flow acknowledged.
    auto synAck = gc::tcpSegment(80, 51000, 9000, 1001, SYN | ACK, gw.reply(nat, gc::ackRecord(a)));
    fromGateway(gw.datagram(nat, gc::tcpToCarriage(synAck)));
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    // 14 Ethernet + 20 IPv4 + 20 TCP bytes: the reply records that rode as data are gone.
    EXPECT_EQ(in[0].size(), 14u + 40u);
    const uint8_t* ip = &in[0][14];
    EXPECT_EQ(ip[9], IPPROTO_TCP);
    // The addresses are rewritten back: from the remote end to the application's tunnel address.
    EXPECT_EQ(std::memcmp(ip + 12, &kRemote, 4), 0);
    EXPECT_EQ(std::memcmp(ip + 16, &kApp, 4), 0);
    EXPECT_EQ(be16(ip + 20), 80);
    EXPECT_EQ(be16(ip + 22), 51000);
    EXPECT_EQ(be32(ip + 24), 9000u);
    EXPECT_EQ(ip[33], SYN | ACK);
    EXPECT_TRUE(core->flowThread->get(nat).acked);
    // A verified gateway datagram sets lastIngressTime to the test clock.
    EXPECT_EQ(nowMs.load(), core->lastIngressTime.load());

    // Data out: encrypted on the wire, the gateway reads it back.
    fromApp(appTcp(51000, 1001, 9001, ACK | PSH, bytes("hello")));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    auto seg = gc::tcpFromCarriage(out[0].payload, 51000, 80);
    // The carried segment has a 20-byte header, so the data starts at byte 20.
    std::vector<uint8_t> data(seg.begin() + 20, seg.end());
    EXPECT_NE(data, bytes("hello"));
    // Applying crypt again restores the text: the same call both encrypts and decrypts.
    gc::crypt(a.flowKey, data);
    EXPECT_EQ(data, bytes("hello"));

    // Data in: decrypted for the application.
    fromGateway(gw.tcp(nat, 9001, 1006, ACK | PSH, bytes("world")));
    in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    // The data follows 14 + 20 + 20 bytes of headers.
    EXPECT_EQ(std::vector<uint8_t>(in[0].begin() + 54, in[0].end()), bytes("world"));

    // Close: FIN from the application, FIN+ACK from the network, the application's last ACK.
    fromApp(appTcp(51000, 1006, 9006, FIN | ACK));
    fromGateway(gw.tcp(nat, 9006, 1007, FIN | ACK, {}));
    // Both FINs have passed but the flow remains; only the application's ACK of the remote FIN
    // (ack 9007) completes the close.
    EXPECT_FALSE(core->flowThread->get(nat).isEmpty());
    fromApp(appTcp(51000, 1007, 9007, ACK));
    EXPECT_TRUE(logged("Gracefully terminated TCP flow : " + std::to_string(nat)));
    EXPECT_EQ(sent().size(), 2u);  // the FIN and the last ACK both reached the gateway
    EXPECT_EQ(delivered().size(), 1u);
    // The closed flow lingers a while, then goes.
    EXPECT_FALSE(core->flowThread->get(nat).isEmpty());
    // Advancing exactly kLingerMs on the table's clock is enough for get() to report the flow
    // gone.
    nowMs += flowInfoThread::kLingerMs;
    EXPECT_TRUE(core->flowThread->get(nat).isEmpty());
}

TEST_F(DatapathTest, CarriageHeaderFields) {
    const uint16_t nat = openTcp(51070);
    // Each case sets the IPv4 id and the flags and fragment field of the program's segment; 0x4000
    // is the Don't Fragment bit.
    struct Case {
        uint16_t id;
        uint16_t fragOff;
    };
    for (const Case c : {Case{0, 0x4000}, Case{777, 0x4000}, Case{778, 0}}) {
        std::vector<uint8_t> f = gc::buildIpv4Frame(kApp, kRemote, IPPROTO_TCP,
                                                    gc::tcpSegment(51070, 80, 0x01020304, 7, ACK, {}), c.id, 64,
                                                    c.fragOff);
        fromApp(f);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u) << c.id;
        EXPECT_EQ(out[0].srcPort, nat);
        EXPECT_EQ(out[0].fragOff, 0) << c.id;  // Don't Fragment cleared
        // An id of 0 is replaced by a drawn one in 1000..60000; any other id is kept.
        if (c.id == 0) {
            EXPECT_GE(out[0].id, 1000);
            EXPECT_LE(out[0].id, 60000);
        } else {
            EXPECT_EQ(out[0].id, c.id);
        }
        // No options, no data: 12 payload bytes, the sequence number last.
        ASSERT_EQ(out[0].payload.size(), 12u);
        EXPECT_EQ(be32(&out[0].payload[8]), 0x01020304u);
        // The acknowledgement number 7 comes first, in bytes 0 to 3.
        EXPECT_EQ(be32(&out[0].payload[0]), 7u);
    }
}

TEST_F(DatapathTest, ResetFromEitherSideDeletesTheFlowAndStillPassesTheReset) {
    const uint16_t nat = openTcp(51001);
    // A reset from the program deletes the flow at once, yet the reset itself still goes on to the
    // gateway.
    fromApp(appTcp(51001, 1001, 0, RST));
    EXPECT_TRUE(core->flowThread->get(nat).isEmpty());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The ports are given as 0 because only the flags byte at offset 13 is read.
    EXPECT_EQ(gc::tcpFromCarriage(out[0].payload, 0, 0)[13], RST);
    EXPECT_TRUE(logged("Dropping TCP flow (RST) : " + std::to_string(nat)));

    const uint16_t nat2 = openTcp(51002);
    // An RST|ACK from the gateway whose ack 1001 acknowledges the SYN of ISN 1000 ends the flow
    // before any SYN-ACK, and is delivered.
    fromGateway(gw.tcp(nat2, 5000, 1001, RST | ACK, {}));
    EXPECT_TRUE(core->flowThread->get(nat2).isEmpty());
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    // 14 + 33 is the TCP flags byte behind a 20-byte IPv4 header.
    EXPECT_EQ(in[0][14 + 33], RST | ACK);
}

TEST_F(DatapathTest, TcpSegmentsWithoutFlowOrFromAForeignSourceAreDropped) {
    // An ACK with no flow, a SYN that carries data, and a SYN from a source other than the tunnel
    // address are each dropped with their own line, and none of them creates a flow.
    fromApp(appTcp(51003, 1, 1, ACK));
    EXPECT_TRUE(logged("Dropping unknown TCP packet"));
    fromApp(appTcp(51003, 1, 0, SYN, bytes("x")));
    EXPECT_TRUE(logged("Size of packet GT zero on TCP First Packet.  Dropping."));
    fromApp(gc::buildIpv4Frame(addr("10.0.0.9"), kRemote, IPPROTO_TCP, gc::tcpSegment(1, 80, 1, 0, SYN, {})));
    EXPECT_TRUE(logged("Invalid packet seen for 10.0.0.9:1 Dropping Pkt."));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 0u);
}

TEST_F(DatapathTest, UdpFlowIsAnnouncedAndReannouncedUntilAcknowledged) {
    fromApp(appUdp(40000, 7000, bytes("ping")));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);  // the metadata datagram, then the data
    const uint16_t nat = out[0].srcPort;
    EXPECT_EQ(out[1].srcPort, nat);
    // The metadata datagram goes out with TTL 128.
    EXPECT_EQ(out[0].ttl, 128);
    const auto a = gw.learn(nat, out[0].payload);
    EXPECT_EQ(a.protocol, IPPROTO_UDP);
    EXPECT_EQ(a.srcPort, 40000);
    // The first data datagram is kept, to be compared with the one sent again after the
    // acknowledgement.
    const std::vector<uint8_t> firstCarried = out[1].payload;
    std::vector<uint8_t> data = out[1].payload;
    gc::crypt(a.flowKey, data);
    EXPECT_EQ(data, bytes("ping"));

    // Before the acknowledgement, further packets go as data only; the block is not repeated with
    // each one.
    fromApp(appUdp(40000, 7000, bytes("again")));
    EXPECT_EQ(sent().size(), 1u);

    // Re-announcement waits 250 ms: at 249 ms nothing goes, and one more millisecond sends the
    // block again.
    nowMs += 249;
    core->processFlowMetaResend();
    EXPECT_TRUE(sent().empty());
    nowMs += 1;
    core->processFlowMetaResend();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    gc::FlowAnnouncement again;
    ASSERT_EQ(gc::parseFlowMetadata(gatewayKeys(), out[0].payload.data(), out[0].payload.size(), again), gc::OK);
    // A re-sent block carries the next metadata number but the same flow key.
    EXPECT_EQ(again.sequence, a.sequence + 1);
    EXPECT_EQ(again.flowKey.key, a.flowKey.key);

    // The acknowledgement is consumed; no more re-sends. It follows a re-sent block, so the
    // first datagram goes once more (the gateway may have dropped it).
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(core->flowThread->get(nat).acked);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, firstCarried);
    // Once the flow is acked, a further second passes without any new block.
    nowMs += 1000;
    core->processFlowMetaResend();
    EXPECT_TRUE(sent().empty());

    // A reply datagram from the remote end comes back decrypted.
    std::vector<uint8_t> answer = bytes("pong");
    gc::crypt(a.flowKey, answer);
    // A plain encrypted datagram from the gateway is decrypted and delivered as UDP from port 7000
    // to 40000.
    fromGateway(gw.datagram(nat, answer));
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    EXPECT_EQ(be16(&in[0][34]), 7000);
    EXPECT_EQ(be16(&in[0][36]), 40000);
    // UDP data starts at 14 + 20 + 8 = 42.
    EXPECT_EQ(std::vector<uint8_t>(in[0].begin() + 42, in[0].end()), bytes("pong"));
}

TEST_F(DatapathTest, DropVerdictStopsTheFlow) {
    fromApp(appUdp(40001, 7001, bytes("x")));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    const uint16_t nat = out[0].srcPort;
    gw.learn(nat, out[0].payload);
    // A drop record in a signed reply marks the flow dropped, and nothing reaches the tunnel.
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::dropRecord(DROP_POLICY_MATCH))));
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(core->flowThread->get(nat).dropped);
    EXPECT_TRUE(logged("KVSG has dropped the flow request due to policy or error : Policy Match"));
    // Later packets of a dropped flow are not sent.
    fromApp(appUdp(40001, 7001, bytes("y")));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("already dropped"));
    // Twenty seconds on, neither the re-send timer nor the keep-alive timer sends anything for the
    // dropped flow.
    nowMs += 20000;
    core->processFlowMetaResend();
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());
}

TEST_F(DatapathTest, IcmpErrorReplyReachesTheTunnelOnce) {
    fromApp(appUdp(40002, 7002, bytes("x")));
    auto out = sent();
    const uint16_t nat = out[0].srcPort;
    gw.learn(nat, out[0].payload);
    // Port unreachable from a router, quoting the datagram that went out.
    uint8_t msg[36] = {3, 3, 0, 0, 0, 0, 0, 0};
    uint8_t* quoted = msg + 8;
    // The quoted IPv4 header: version 4 with 5 words, total length 29, TTL 64, UDP, from the
    // physical address to the remote end, as the datagram left the core.
    quoted[0] = 0x45;
    quoted[3] = 29;
    quoted[8] = 64;
    quoted[9] = IPPROTO_UDP;
    std::memcpy(quoted + 12, &kPhysical, 4);
    std::memcpy(quoted + 16, &kRemote, 4);
    const uint32_t router = addr("198.51.100.1");
    // The error travels as a record in a signed reply that names the router that sent it.
    const auto reply = gw.datagram(nat, gw.reply(nat, gc::icmpErrorRecord(router, msg)));
    fromGateway(reply);
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    // The frame keeps the reply's length; the IPv4 total length bounds the 56-byte message.
    ASSERT_EQ(in[0].size(), reply.size());
    const uint8_t* ip = &in[0][14];
    // 20 IPv4 bytes + 36 ICMP bytes = 56.
    EXPECT_EQ(be16(ip + 2), 56u);
    expectValidPacket(std::vector<uint8_t>(in[0].begin(), in[0].begin() + 14 + 56));
    EXPECT_EQ(ip[9], IPPROTO_ICMP);
    EXPECT_EQ(std::memcmp(ip + 12, &router, 4), 0);
    EXPECT_EQ(std::memcmp(ip + 16, &kApp, 4), 0);
    EXPECT_EQ(ip[20], 3);
    // The quoted header's source is rewritten to the tunnel address and its checksum recomputed,
    // so it still sums to zero.
    EXPECT_EQ(std::memcmp(ip + 28 + 12, &kApp, 4), 0);  // quoted source: the tunnel address
    EXPECT_EQ(gc::internetChecksum(ip + 28, 20), 0);
    EXPECT_TRUE(logged("got ICMP Error"));

    // A record whose message is not 36 bytes changes nothing.
    std::vector<uint8_t> bad = gc::icmpErrorRecord(router, msg);
    bad[3] = 39;
    bad.pop_back();
    fromGateway(gw.datagram(nat, gw.reply(nat, bad)));
    EXPECT_EQ(delivered().size(), 1u);  // delivered as ordinary (unencrypted-looking) data, not as ICMP
}

TEST_F(DatapathTest, IcmpEchoIsWrappedAndComesBack) {
    fromApp(appPing(0x1234, 1));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    const uint16_t nat = out[0].srcPort;
    const auto a = gw.learn(nat, out[0].payload);
    // An ICMP flow is keyed by the echo identifier, which stands in for both ports.
    EXPECT_EQ(a.srcPort, 0x1234);
    EXPECT_EQ(a.dstPort, 0x1234);
    EXPECT_EQ(out[1].payload.size(), 64u);  // total length 92, UDP length 72
    // The carried echo keeps the program's TTL 61 and id 777.
    EXPECT_EQ(out[1].ttl, 61);
    EXPECT_EQ(out[1].id, 777);
    std::vector<uint8_t> echo = out[1].payload;
    gc::crypt(a.flowKey, echo);
    EXPECT_EQ(echo[0], 8);

    fromApp(appPing(0x1234, 2));
    EXPECT_EQ(sent().size(), 1u);  // same flow: no new announcement

    // The decrypted request is turned into a reply (type 0, checksum bytes zeroed) and encrypted
    // again, as the gateway would send it.
    echo[0] = 0;  // the reply
    echo[2] = echo[3] = 0;
    gc::crypt(a.flowKey, echo);
    fromGateway(gw.datagram(nat, echo));
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    // Delivered as a full 84-byte IPv4 packet: 20 + 8 + 56.
    EXPECT_EQ(in[0].size(), 14u + 84u);
    EXPECT_EQ(in[0][14 + 9], IPPROTO_ICMP);
    EXPECT_EQ(std::memcmp(&in[0][14 + 12], &kRemote, 4), 0);

    nowMs += 20000;
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());  // ICMP flows get no keep-alive
}

TEST_F(DatapathTest, IcmpFlowWhoseAnnouncementIsLostIsAnnouncedAgain) {
    fromApp(appPing(0x2345, 1));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);  // the block and the echo request, both lost
    const uint16_t nat = out[0].srcPort;
    // After 250 ms the timer announces the ICMP flow again, from the same NAT port.
    nowMs += 250;
    core->processFlowMetaResend();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].srcPort, nat);
    const auto a = gw.learn(nat, out[0].payload);
    EXPECT_EQ(a.protocol, IPPROTO_ICMP);
    EXPECT_EQ(a.dstPort, 0x2345);
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    EXPECT_TRUE(core->flowThread->get(nat).acked);
    EXPECT_TRUE(delivered().empty());
    // The acknowledgement answers a re-sent block: the first echo request goes again.
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    std::vector<uint8_t> echo = out[0].payload;
    gc::crypt(a.flowKey, echo);
    EXPECT_EQ(echo[0], 8);
    EXPECT_EQ(be16(&echo[6]), 1);
    nowMs += 1000;
    core->processFlowMetaResend();
    EXPECT_TRUE(sent().empty());
}

TEST_F(DatapathTest, FirstDatagramGoesAgainOnlyWhenTheAcknowledgementFollowsAResentBlock) {
    // Normal case: the first block is acknowledged; nothing is sent twice.
    fromApp(appUdp(40020, 53, bytes("query one")));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    uint16_t nat = out[0].srcPort;
    auto a = gw.learn(nat, out[0].payload);
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    // Acknowledging the first block sends nothing more.
    EXPECT_TRUE(sent().empty());

    // The block and the query are lost; the re-sent block is acknowledged: the query goes again,
    // once, as it was first carried.
    fromApp(appUdp(40021, 53, bytes("query two")));
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    nat = out[0].srcPort;
    const std::vector<uint8_t> firstData = out[1].payload;
    // A retry before the acknowledgement goes as data only.
    fromApp(appUdp(40021, 53, bytes("query two, retried")));
    EXPECT_EQ(sent().size(), 1u);
    nowMs += 250;
    core->processFlowMetaResend();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    a = gw.learn(nat, out[0].payload);
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].srcPort, nat);
    // What goes again is the first data datagram byte for byte, not the retry.
    EXPECT_EQ(out[0].payload, firstData);
    std::vector<uint8_t> data = out[0].payload;
    gc::crypt(a.flowKey, data);
    EXPECT_EQ(data, bytes("query two"));
    // A second acknowledgement (of another re-sent block) sends nothing more.
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    EXPECT_TRUE(sent().empty());
}

TEST_F(DatapathTest, DnsQueryForTheAuthorisationHostBypassesTheFlows) {
    // A resolver on loopback stands in for the physical path.
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // Port 0 binds any free port; getsockname reads back which port that is, for the relay to send
    // to.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    std::vector<std::pair<uint32_t, uint16_t>> asked;
    FakeNetworkInterface* t = tun.get();
    // The relay writes answers to the fake tunnel. It opens its physical socket to the loopback
    // resolver whatever server the query was for, and records the server and port it was asked
    // for.
    core->dnsBypassRelay = std::make_shared<DnsBypassRelay>(
        [t](std::shared_ptr<IPacket> p) { t->write(p); },
        [&asked, sa](uint32_t server, uint16_t port) {
            asked.emplace_back(server, port);
            return DnsBypassRelay::openPhysicalSocket("", htonl(INADDR_LOOPBACK), sa.sin_addr.s_addr,
                                                      ntohs(sa.sin_port));
        });

    // One question for auth.example.com, type A, class IN: the name the fixture set as authHost.
    const std::vector<uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                        4, 'a', 'u', 't', 'h', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                        3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    const uint32_t resolver = addr("198.51.100.53");
    fromApp(appUdp(45000, 53, query, resolver));
    // The query becomes neither a flow nor gateway traffic; the relay was asked for the resolver's
    // address and port 53.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 0u);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, resolver);
    EXPECT_EQ(asked[0].second, 53);

    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_EQ(n, static_cast<ssize_t>(query.size()));
    // Setting the top bit of the flags byte turns the echoed query into an answer.
    buf[2] |= 0x80;  // answer
    ASSERT_EQ(sendto(server, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fromLen), n);
    // The answer arrives asynchronously, so the test waits for the tunnel write.
    ASSERT_TRUE(travotest::waitUntil([&] { return !tun->writes().empty(); }));
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    // Delivered as coming from the resolver to the application, from port 53 to port 45000.
    EXPECT_EQ(std::memcmp(&in[0][14 + 12], &resolver, 4), 0);
    EXPECT_EQ(std::memcmp(&in[0][14 + 16], &kApp, 4), 0);
    EXPECT_EQ(be16(&in[0][34]), 53);
    EXPECT_EQ(be16(&in[0][36]), 45000);
    EXPECT_EQ(in[0][42 + 2] & 0x80, 0x80);
    close(server);

    // Another case of the name is an ordinary flow.
    std::vector<uint8_t> upper = query;
    // Byte 13 holds the first letter of the name.
    upper[13] = 'A';
    fromApp(appUdp(45001, 53, upper, resolver));
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(DatapathTest, RawWriteFailureRequestsARepair) {
    // Every raw write throws: the SYN's send fails, an error is logged and one repair request is
    // made.
    raw->setThrowOnWrite(true);
    fromApp(appTcp(51010, 1000, 0, SYN));
    EXPECT_TRUE(logged("Exception writing to RAW/PCAP interface"));
    EXPECT_EQ(core->monitorStops.load(), 1);
    // A first UDP packet whose announcement fails is dropped: one attempt, one more repair.
    raw->clearWrites();
    fromApp(appUdp(40010, 7010, bytes("x")));
    // writeAttempts also counts calls that throw: only the block was tried, not the data behind
    // it.
    EXPECT_EQ(raw->writeAttempts(), 1u);
    EXPECT_EQ(core->monitorStops.load(), 2);
    // A metadata send from a timer follows the same rule.
    nowMs += 300;
    core->processFlowMetaResend();
    EXPECT_EQ(core->monitorStops.load(), 3);
}

TEST_F(DatapathTest, RawWritesOfATunnelBatchLeaveTogetherInOrder) {
    // A first UDP packet (announcement, then the packet) and a second one, in one batch.
    tTravo::tunBatchHandler(true, core.get());
    fromApp(appUdp(40020, 7020, bytes("one")));
    fromApp(appUdp(40020, 7020, bytes("two")));
    EXPECT_TRUE(raw->writes().empty());  // held until the batch ends
    tTravo::tunBatchHandler(false, core.get());
    // The fake counts batch sends: all three datagrams went in one batch.
    EXPECT_EQ(raw->batches(), 1);
    auto d = sent();
    ASSERT_EQ(d.size(), 3u);
    auto isMetadata = [](const gc::Datagram& g) { return gc::hasMagic(g.payload.data(), g.payload.size()); };
    EXPECT_TRUE(isMetadata(d[0]));
    EXPECT_FALSE(isMetadata(d[1]));
    EXPECT_FALSE(isMetadata(d[2]));
    // The two data payloads are 3 bytes each: "one" and "two".
    EXPECT_EQ(d[1].payload.size(), 3u);
    EXPECT_EQ(d[2].payload.size(), 3u);
    // Outside a batch every write goes at once.
    fromApp(appUdp(40020, 7020, bytes("three")));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(raw->batches(), 1);

    // A batch whose send throws is one repair request, and the next batch is held again.
    raw->setThrowOnWrite(true);
    tTravo::tunBatchHandler(true, core.get());
    fromApp(appUdp(40020, 7020, bytes("four")));
    fromApp(appUdp(40020, 7020, bytes("five")));
    // While the batch is open no write is even attempted; the single throw when it closes gives
    // one repair request.
    EXPECT_EQ(raw->writeAttempts(), 0u);
    tTravo::tunBatchHandler(false, core.get());
    EXPECT_TRUE(logged("Exception writing to RAW/PCAP interface"));
    EXPECT_EQ(core->monitorStops.load(), 1);
    raw->setThrowOnWrite(false);
    raw->clearWrites();
    // After a failed batch, the next batch again holds its writes until it closes.
    tTravo::tunBatchHandler(true, core.get());
    fromApp(appUdp(40020, 7020, bytes("six")));
    EXPECT_TRUE(raw->writes().empty());
    tTravo::tunBatchHandler(false, core.get());
    EXPECT_EQ(raw->writes().size(), 1u);
}

TEST_F(DatapathTest, DataPathCheckBoundaries) {
    struct Case {
        int64_t elapsed;
        int probes;
        bool healthy;
    };
    // Milliseconds since the last ingress. Up to 10000 nothing happens. Above that a probe goes
    // out. Above 60000 the data path is marked unhealthy and the IDLED line is logged. So 10001
    // gives one probe and stays healthy, while 60001 turns unhealthy.
    const Case cases[] = {{10000, 0, true}, {10001, 1, true}, {60000, 1, true}, {60001, 1, false}};
    for (const Case& c : cases) {
        probes = 0;
        log->clear();
        core->lastIngressTime = nowMs.load() - c.elapsed;
        core->processDatapathConnectivityCheck();
        EXPECT_EQ(probes.load(), c.probes) << c.elapsed;
        EXPECT_EQ(core->datapathHealthy.load(), c.healthy) << c.elapsed;
        EXPECT_EQ(logged("Transitioning to IDLED state due to lost connectivity for : " + std::to_string(c.elapsed)),
                  !c.healthy)
            << c.elapsed;
    }
    // Any datagram from the gateway counts as ingress; a DNS answer from port 53 does not.
    core->lastIngressTime = 0;
    // From the gateway's address but from source port 53: delivered, with the ingress time left
    // unset.
    fromGateway(gc::buildDatagram(kGateway, 53, kPhysical, 1234, bytes("dns")));
    EXPECT_EQ(core->lastIngressTime.load(), 0);
    EXPECT_EQ(delivered().size(), 1u);
    // From the gateway port, the ingress time is set, even though the datagram belongs to no flow
    // and is not delivered.
    fromGateway(gc::buildDatagram(kGateway, kGatewayPort, kPhysical, 1234, bytes("x")));
    EXPECT_EQ(core->lastIngressTime.load(), nowMs.load());
    EXPECT_TRUE(delivered().empty());
}

TEST_F(DatapathTest, DataPathCheckPrintsTheIngressTimeOnTheWallClock) {
    const auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    log->clear();
    // Ingress is 5000 ms before the test clock's now. The printed value must be the wall clock
    // minus those 5000 ms, within readings taken around the call.
    core->lastIngressTime = nowMs.load() - 5000;
    const int64_t before = wallMs();
    core->processDatapathConnectivityCheck();
    const int64_t after = wallMs();
    const std::string prefix = "Checking for data path connection time : ";
    int64_t printed = -1;
    for (const auto& t : log->texts("t_travo"))
        if (t.rfind(prefix, 0) == 0)
            printed = std::stoll(t.substr(prefix.size()));
    EXPECT_GE(printed, before - 5000);
    EXPECT_LE(printed, after - 5000);
}

TEST_F(DatapathTest, KeepAlivesFollowIdleTime) {
    const uint16_t nat = openTcp(51020);
    // A keep-alive is due after 15000 ms idle: 14999 sends nothing, one more millisecond sends
    // one.
    nowMs += 14999;
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());
    nowMs += 1;
    core->processFlowKeepalives();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].srcPort, nat);
    // It has the fixed keep-alive size and verifies under the flow's key.
    ASSERT_EQ(out[0].payload.size(), kKeepAliveMetadataSize);
    EXPECT_EQ(gc::parseKeepAlive(gw.flows[nat].flowKey, out[0].payload.data(), out[0].payload.size()), gc::OK);
    // Sending it restarts the wait: another 15000 ms until the next one.
    nowMs += 14999;
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());
    nowMs += 1;
    core->processFlowKeepalives();
    EXPECT_EQ(sent().size(), 1u);
}

// A new flow's wrapped key comes from the pool when it holds one, from the packet path
// otherwise; a repeated SYN reuses it (PKCS#1 v1.5 padding is random: the same bytes mean no
// second RSA operation); a new gateway key has the block wrapped again under that key.
TEST_F(DatapathTest, WrappedKeyFromThePoolOrInlineReusedByARepeatedSyn) {
    core->startKeyPool();
    // The pool fills to its default capacity and is then stopped, so each take shows as a drop in
    // size.
    ASSERT_TRUE(core->keyPool->waitForSize(FlowKeyPool::kDefaultCapacity, std::chrono::seconds(60)));
    core->stopKeyPool();  // no refill: the pool's size shows what was taken
    auto blockOfSyn = [&](uint16_t sport, uint16_t& nat) {
        fromApp(appTcp(sport, 1000, 0, SYN));
        auto out = sent();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty())
            return std::vector<uint8_t>();
        nat = out[0].srcPort;
        const auto seg = gc::tcpFromCarriage(out[0].payload, sport, 80);
        // Returns the bytes after a 20-byte TCP header, or an empty vector when there are none.
        return seg.size() > 20 ? std::vector<uint8_t>(seg.begin() + 20, seg.end()) : std::vector<uint8_t>();
    };
    auto wrappedPart = [](const std::vector<uint8_t>& block) {
        // Bytes 10 up to 266 are compared as the wrapped part: 256 bytes, the size of a 2048-bit
        // modulus.
        return block.size() < 266 ? block : std::vector<uint8_t>(block.begin() + 10, block.begin() + 266);
    };
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "inline");
        const uint16_t sport = pooled ? 52000 : 52001;
        const size_t before = core->keyPool->size();
        uint16_t nat = 0;
        const auto first = blockOfSyn(sport, nat);
        // Pooled, the pool holds one fewer. Inline, the pool was emptied at the end of the pooled
        // round and stays at 0.
        EXPECT_EQ(core->keyPool->size(), pooled ? before - 1 : 0u);
        gc::FlowAnnouncement a;
        ASSERT_EQ(gc::parseFlowMetadata(gatewayKeys(), first.data(), first.size(), a), gc::OK);
        const FlowInfo flow = core->flowThread->get(nat);
        // The key and IV the gateway unwrapped equal those the flow table holds.
        EXPECT_EQ(std::vector<uint8_t>(a.flowKey.key.begin(), a.flowKey.key.end()), flow.symmetricKey);
        EXPECT_EQ(std::vector<uint8_t>(a.flowKey.iv.begin(), a.flowKey.iv.end()), flow.symmetricIV);

        uint16_t natAgain = 0;
        const auto again = blockOfSyn(sport, natAgain);
        // A repeated SYN keeps the NAT port, takes the next number and repeats the wrapped bytes
        // exactly; with random padding, that means no second wrapping was done.
        EXPECT_EQ(natAgain, nat);
        gc::FlowAnnouncement b;
        ASSERT_EQ(gc::parseFlowMetadata(gatewayKeys(), again.data(), again.size(), b), gc::OK);
        EXPECT_EQ(b.sequence, a.sequence + 1);
        EXPECT_EQ(wrappedPart(again), wrappedPart(first));
        if (pooled) {
            // Empty the pool for the inline round.
            FlowKeyMaterial m;
            // take returns false once no material for this key remains.
            while (core->keyPool->take(gatewayKeys().publicPem(), m)) {
            }
        }
    }

    // A new gateway key: the next SYN's block opens with it and no longer with the old key.
    gc::KeyPair other = gc::KeyPair::generate(2048);
    KelvoConfig config = *core->getAgentConfig();
    config.public_key = other.publicPem();
    core->setAgentConfig(config);
    uint16_t nat = 0;
    const auto rewrapped = blockOfSyn(52000, nat);
    gc::FlowAnnouncement a;
    EXPECT_EQ(gc::parseFlowMetadata(other, rewrapped.data(), rewrapped.size(), a), gc::OK);
    EXPECT_NE(gc::parseFlowMetadata(gatewayKeys(), rewrapped.data(), rewrapped.size(), a), gc::OK);
}

TEST_F(DatapathTest, MetadataBlockLayout) {
    FlowInfo flow = core->flowThread->update(IPPROTO_TCP, Ipv4Addr(kApp, 32), 51000, Ipv4Addr(kRemote, 32), 80,
                                             core->physicalAddress, false);
    KelvoConfig config = *core->getAgentConfig();
    config.kelvo_token = std::string(100, 't');
    core->setAgentConfig(config);
    std::vector<uint8_t> block;
    ASSERT_TRUE(core->generateMetadata(flow, block));
    // With a 100-byte token and encryption on, the block is 431 bytes; with encryption off it is
    // 427. The size grows by one byte per token byte, so a 1135-byte token gives 1466.
    EXPECT_EQ(block.size(), 431u);
    flow.encrypt = false;
    // seqNum at the largest 32-bit value: the block carries it, and the next generated number
    // wraps to 0.
    core->seqNum = 0xFFFFFFFFu;
    ASSERT_TRUE(core->generateMetadata(flow, block));
    EXPECT_EQ(block.size(), 427u);
    gc::FlowAnnouncement a;
    ASSERT_EQ(gc::parseFlowMetadata(gatewayKeys(), block.data(), block.size(), a), gc::OK);
    EXPECT_EQ(a.sequence, 0xFFFFFFFFu);
    EXPECT_FALSE(a.encrypt);
    EXPECT_EQ(core->generateSeqNum(), 0u);

    std::vector<uint8_t> ka(100, 1);
    core->generateKeepAliveMetadata(flow, ka);
    // The keep-alive buffer comes back at 46 bytes, whatever its size before the call.
    EXPECT_EQ(ka.size(), 46u);

    // An empty token and one too long for a frame fail with an ERROR line.
    config.kelvo_token.clear();
    core->setAgentConfig(config);
    EXPECT_FALSE(core->generateMetadata(flow, block));
    EXPECT_TRUE(logged("Empty agent token"));
    config.kelvo_token = std::string(1200, 't');
    core->setAgentConfig(config);
    EXPECT_FALSE(core->generateMetadata(flow, block));
    // 1514 bytes is the frame limit the check names.
    EXPECT_TRUE(logged("would make a frame over 1514 bytes"));
    config.public_key.clear();
    core->setAgentConfig(config);
    EXPECT_FALSE(core->generateMetadata(flow, block));
    EXPECT_TRUE(logged("Empty PubKey!"));

    // A SYN whose block would make the frame too long is dropped, not sent.
    config.public_key = gatewayKeys().publicPem();
    config.kelvo_token = std::string(1135, 't');  // a block of 1466 bytes behind a 54-byte SYN
    core->setAgentConfig(config);
    // 54 + 1466 = 1520 bytes, over the 1514 limit, so the SYN is dropped with a line.
    fromApp(appTcp(51030, 1, 0, SYN));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("would make the SYN frame"));
}

TEST_F(DatapathTest, PayloadEncryptionRestartsAtTheIvForEveryPacketAndFlow) {
    FlowInfo a, b;
    // Two flows with distinct keys and IVs; the codec's crypt with the same key and IV is the
    // reference.
    a.symmetricKey.assign(32, 1), a.symmetricIV.assign(16, 2);
    b.symmetricKey.assign(32, 3), b.symmetricIV.assign(16, 4);
    gc::FlowKey ka, kb;
    ka.key.fill(1), ka.iv.fill(2), kb.key.fill(3), kb.iv.fill(4);
    // Odd lengths leave the key stream mid-block; flows alternate on one thread.
    for (size_t len : {5u, 17u, 1400u, 3u}) {
        for (auto [flow, key] : {std::pair<FlowInfo*, gc::FlowKey*>{&a, &ka}, {&b, &kb}}) {
            std::vector<uint8_t> data(len, 0x33), expected(len, 0x33);
            // Each packet must match crypt started from the IV, so no key-stream position carries
            // over from packet to packet or from flow to flow; decrypting restores the bytes.
            ASSERT_EQ(FlowCarriage::cryptPayload(*flow, data.data(), len, true), static_cast<int>(len));
            gc::crypt(*key, expected);
            EXPECT_EQ(data, expected) << len;
            ASSERT_EQ(FlowCarriage::cryptPayload(*flow, data.data(), len, false), static_cast<int>(len));
            EXPECT_EQ(data, std::vector<uint8_t>(len, 0x33));
        }
    }
    FlowInfo none;
    uint8_t byte = 0;
    // A flow with no key material processes nothing and returns 0.
    EXPECT_EQ(FlowCarriage::cryptPayload(none, &byte, 1, true), 0);
}

TEST_F(DatapathTest, DropReasonTexts) {
    // Only codes 1 and 21 have names; every other code, 0 and 255 included, reads "Unknown".
    EXPECT_STREQ(DropReasonToString(0), "Unknown");
    EXPECT_STREQ(DropReasonToString(1), "Policy Match");
    EXPECT_STREQ(DropReasonToString(2), "Unknown");
    EXPECT_STREQ(DropReasonToString(21), "Internal");
    EXPECT_STREQ(DropReasonToString(22), "Unknown");
    EXPECT_STREQ(DropReasonToString(255), "Unknown");
}

TEST_F(DatapathTest, RepliesThatDoNotVerifyChangeNothing) {
    fromApp(appUdp(40020, 7020, bytes("x")));
    auto out = sent();
    const uint16_t nat = out[0].srcPort;
    const auto a = gw.learn(nat, out[0].payload);

    std::vector<uint8_t> reply = gw.reply(nat, gc::ackRecord(a));
    // Flipping the reply's last bit breaks its digest: a line is logged, the flow is not acked,
    // and the datagram is delivered as flow data.
    reply.back() ^= 1;
    fromGateway(gw.datagram(nat, reply));
    EXPECT_TRUE(logged("Digests are not equal!"));
    EXPECT_FALSE(core->flowThread->get(nat).acked);
    EXPECT_EQ(delivered().size(), 1u);  // goes on as ordinary traffic of the flow

    // A reply for a NAT port that has no flow is never decrypted.
    log->clear();
    // The same reply sent to a NAT port with no flow is neither verified nor delivered.
    fromGateway(gw.datagram(static_cast<uint16_t>(nat + 1), gw.reply(nat, gc::ackRecord(a))));
    EXPECT_TRUE(logged("not verified"));
    EXPECT_TRUE(delivered().empty());

    // Magic with no room for a reply: logged, then treated as data.
    std::vector<uint8_t> shortReply(44, 0);
    std::memcpy(shortReply.data(), METADATA_MAGIC, 8);
    fromGateway(gw.datagram(nat, shortReply));
    EXPECT_TRUE(logged("Found Magic Num but no Metadata : "));

    // An acknowledgement that names another port acknowledges nothing.
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a.dstAddr, a.srcPort, 7021, a.protocol))));
    EXPECT_FALSE(core->flowThread->get(nat).acked);
}

TEST_F(DatapathTest, AcknowledgementAtTheUdpPositionOfATcpFlowIsConsumed) {
    const uint16_t nat = openTcp(51040);
    // A reply sent as a plain datagram, not inside a SYN-ACK, still acks a TCP flow and is not
    // delivered.
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(gw.flows[nat]))));
    EXPECT_TRUE(core->flowThread->get(nat).acked);
    EXPECT_TRUE(delivered().empty());
}

TEST_F(DatapathTest, MalformedFramesFromTheTunnelAreDropped) {
    const std::vector<uint8_t> good = appTcp(51050, 1, 0, SYN);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    // Each case breaks one field of a valid SYN. Offset 14 holds version and header length, 16-17
    // the total length, 20-21 flags and fragment offset, 46 the TCP data offset and 12-13 the
    // EtherType.
    const Case cases[] = {
        {"header only", [](std::vector<uint8_t>& f) { f.resize(14); }},
        {"short IPv4 header", [](std::vector<uint8_t>& f) { f.resize(30); }},
        {"total length past the frame", [](std::vector<uint8_t>& f) { f[16] = 0x05; }},
        {"total length under the header", [](std::vector<uint8_t>& f) { f[16] = 0, f[17] = 10; }},
        {"options", [](std::vector<uint8_t>& f) { f[14] = 0x46; }},
        {"fragment", [](std::vector<uint8_t>& f) { f[20] = 0x20; }},
        {"fragment offset", [](std::vector<uint8_t>& f) { f[21] = 0x10; }},
        {"TCP data offset too small", [](std::vector<uint8_t>& f) { f[46] = 0x40; }},
        {"TCP data offset past the packet", [](std::vector<uint8_t>& f) { f[46] = 0xF0; }},
        {"TCP header cut", [](std::vector<uint8_t>& f) { f.resize(44), f[17] = 30; }},
        {"not IPv4", [](std::vector<uint8_t>& f) { f[12] = 0x86, f[13] = 0xDD; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        c.mutate(f);
        fromApp(f);
        EXPECT_TRUE(sent().empty()) << c.name;
        EXPECT_EQ(core->flowThread->flowCount(), 0u) << c.name;
    }
    // A UDP datagram left with 6 transport bytes (total length 26) and an ICMP message left with 4
    // (total length 24): both too short for their headers.
    std::vector<uint8_t> udp = appUdp(40030, 7030, {});
    udp.resize(40);
    udp[17] = 26;
    fromApp(udp);
    std::vector<uint8_t> icmp = appPing(1, 1, 0);
    icmp.resize(38);
    icmp[17] = 24;
    fromApp(icmp);
    EXPECT_TRUE(sent().empty());
    // Filtered destinations.
    for (const char* dst : {"224.0.0.251", "169.254.1.1", "255.255.255.255", "172.86.175.255", "239.1.2.3"})
        fromApp(gc::buildIpv4Frame(kApp, addr(dst), IPPROTO_UDP, std::vector<uint8_t>(12, 0)));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("Dropping Local Multicast Address : 224.0.0.251"));
    EXPECT_TRUE(logged("Dropping Broadcast Address : 172.86.175.255"));
    fromApp(appUdp(40031, 7031, bytes("x"), addr("224.0.1.1")));
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(DatapathTest, MalformedFramesFromTheGatewayAreDropped) {
    const uint16_t nat = openTcp(51060);
    const std::vector<uint8_t> good = gw.tcp(nat, 1, 1, ACK, bytes("abc"));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    // Offset 23 is the IPv4 protocol byte. 38 bytes with total length 24 leave no room for a UDP
    // header. 50 bytes with total length 36 cut the carried TCP header short.
    const Case cases[] = {
        {"header only", [](std::vector<uint8_t>& f) { f.resize(14); }},
        {"no UDP header", [](std::vector<uint8_t>& f) { f.resize(38), f[17] = 24; }},
        {"total length past the frame", [](std::vector<uint8_t>& f) { f[16] = 0x05; }},
        {"options", [](std::vector<uint8_t>& f) { f[14] = 0x47; }},
        {"fragment", [](std::vector<uint8_t>& f) { f[20] = 0x20; }},
        {"not UDP", [](std::vector<uint8_t>& f) { f[23] = IPPROTO_TCP; }},
        {"carried TCP header cut", [](std::vector<uint8_t>& f) { f.resize(50), f[17] = 36; }},
        {"carried TCP data offset past the end", [](std::vector<uint8_t>& f) { f[46] = 0xF0; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        c.mutate(f);
        fromGateway(f);
        EXPECT_TRUE(delivered().empty()) << c.name;
    }
    // Ethernet padding behind the datagram is cut off before anything else.
    std::vector<uint8_t> padded = good;
    // Six zero bytes beyond the IPv4 total length are ignored, and the data is still delivered.
    padded.resize(good.size() + 6, 0);
    fromGateway(padded);
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    expectValidPacket(in[0]);
    EXPECT_EQ(std::vector<uint8_t>(in[0].end() - 3, in[0].end()), bytes("abc"));
}

// Counts the "t_travo" lines that hold the text, to check the rate limit on log lines.
size_t countLogged(LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& t : log.texts("t_travo"))
        n += t.find(text) != std::string::npos;
    return n;
}

TEST_F(DatapathTest, DamagedDatagramsFromTheGatewayAreDroppedAndCounted) {
    fromApp(appUdp(40010, 7010, bytes("ping")));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    const uint16_t nat = out[0].srcPort;
    const auto a = gw.learn(nat, out[0].payload);
    // The flow is acked first, so the answer below is plain flow traffic.
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    std::vector<uint8_t> answer = bytes("an answer of some length.");
    gc::crypt(a.flowKey, answer);
    const std::vector<uint8_t> good = gw.datagram(nat, answer);

    // Every single flipped bit of the IPv4 datagram: never delivered, counted once it is a datagram.
    for (size_t bit = 14 * 8; bit < good.size() * 8; ++bit) {
        std::vector<uint8_t> f = good;
        f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        fromGateway(f);
        EXPECT_TRUE(delivered().empty()) << "bit " << bit;
    }
    const uint64_t counted = core->damagedDatagrams.load();
    // More than half of the flipped frames are counted as damaged.
    EXPECT_GT(counted, (good.size() - 14) * 8 / 2);
    EXPECT_EQ(countLogged(*log, "dropping damaged datagram from the gateway"), 1u);  // one line a second
    // A second later, the next damaged datagram is both counted and logged.
    nowMs += 1000;
    std::vector<uint8_t> f = good;
    // Byte 50 lies in the UDP data, so the UDP checksum fails.
    f[50] ^= 0x10;
    fromGateway(f);
    EXPECT_EQ(core->damagedDatagrams.load(), counted + 1);
    EXPECT_EQ(countLogged(*log, "dropping damaged datagram from the gateway"), 2u);
    EXPECT_TRUE(logged("bad UDP checksum"));

    // Intact ones pass: with a checksum and without one (0).
    fromGateway(good);
    ASSERT_EQ(delivered().size(), 1u);
    std::vector<uint8_t> none = good;
    // A UDP checksum of 0 means none was computed, and such a datagram passes.
    none[40] = none[41] = 0;
    fromGateway(none);
    auto in = delivered();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(in[0].begin() + 42, in[0].end()), bytes("an answer of some length."));
    EXPECT_EQ(core->damagedDatagrams.load(), counted + 1);
}

// The sum of the pseudo-header of a gateway datagram (frame bytes), folded, not complemented:
// what a sender that leaves the checksum to its device puts in the field.
uint16_t pseudoHeaderSum(const std::vector<uint8_t>& f) {
    // The pseudo-header is the addresses from bytes 26-33, protocol 17 and the UDP length from
    // bytes 38-39. internetChecksum returns the complement, so ~ gives back the folded sum.
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, &f[26], 8);
    pseudo[9] = IPPROTO_UDP;
    pseudo[10] = f[38], pseudo[11] = f[39];
    return static_cast<uint16_t>(~gc::internetChecksum(pseudo, sizeof(pseudo)));
}

TEST_F(DatapathTest, AChecksumIsTakenUnreadOnlyWhereTheCaptureSaysSo) {
    fromApp(appUdp(40011, 7011, bytes("ping")));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    const uint16_t nat = out[0].srcPort;
    const auto a = gw.learn(nat, out[0].payload);
    fromGateway(gw.datagram(nat, gw.reply(nat, gc::ackRecord(a))));
    delivered();

    // A datagram whose correct checksum equals its pseudo-header's sum (one in 65,536 do): the
    // last two payload bytes are chosen to make it so.
    std::vector<uint8_t> rare = gw.datagram(nat, bytes("an answer of some length, ends with xx"));
    // The last two payload bytes steer the checksum; the even offset keeps them one aligned 16-bit
    // word.
    const size_t word = rare.size() - 2;
    ASSERT_EQ((word - 34) % 2, 0u);
    const uint16_t pseudo = pseudoHeaderSum(rare);
    rare[40] = rare[41] = rare[word] = rare[word + 1] = 0;
    uint32_t src, dst;
    std::memcpy(&src, &rare[26], 4);
    std::memcpy(&dst, &rare[30], 4);
    // With the field and the word zeroed, the word is set to the value that makes the true
    // checksum equal the pseudo sum; the assertion confirms that the datagram verifies.
    uint32_t x = static_cast<uint16_t>(~pseudo) +
                 gc::pseudoHeaderChecksum(src, dst, IPPROTO_UDP, &rare[34], rare.size() - 34);
    x = (x & 0xFFFF) + (x >> 16);
    rare[word] = static_cast<uint8_t>(x >> 8), rare[word + 1] = static_cast<uint8_t>(x);
    rare[40] = pseudo >> 8, rare[41] = pseudo & 0xFF;
    ASSERT_EQ(gc::pseudoHeaderChecksum(src, dst, IPPROTO_UDP, &rare[34], rare.size() - 34), 0);
    std::vector<uint8_t> rareFlipped = rare;
    rareFlipped[50] ^= 0x04;

    // A checksum left unfinished: the field holds the pseudo-header's sum of an ordinary payload.
    std::vector<uint8_t> unfinished = gw.datagram(nat, bytes("an answer left for the device to finish"));
    const uint16_t partial = pseudoHeaderSum(unfinished);
    // The field holds the bare pseudo-header sum, which is wrong for this payload unless the
    // capture marks it unfinished.
    unfinished[40] = partial >> 8, unfinished[41] = partial & 0xFF;
    std::vector<uint8_t> unfinishedFlipped = unfinished;
    unfinishedFlipped[50] ^= 0x04;

    std::vector<uint8_t> wrongSum = gw.datagram(nat, bytes("an answer its device verified"));
    wrongSum[40] ^= 0x5A;
    std::vector<uint8_t> badHeader = unfinished;
    badHeader[24] ^= 0x01;  // the IPv4 header checksum

    using S = IPacket::ChecksumStatus;
    struct Case {
        const char* name;
        const std::vector<uint8_t>& frame;
        S status;
        bool passes;
    };
    // Unmarked, the checksum is verified in full. Unfinished, the field is not checked even when a
    // bit is flipped. Verified, the device's word is accepted. The IPv4 header checksum is checked
    // under every mark.
    const Case cases[] = {
        {"checksum equal to the pseudo sum, one bit flipped, unmarked", rareFlipped, S::Unmarked, false},
        {"checksum equal to the pseudo sum, intact, unmarked", rare, S::Unmarked, true},
        {"unfinished checksum, unmarked", unfinished, S::Unmarked, false},
        {"unfinished checksum, marked unfinished", unfinished, S::Unfinished, true},
        {"unfinished checksum, one bit flipped, marked unfinished", unfinishedFlipped, S::Unfinished, true},
        {"wrong UDP checksum, marked verified by the device", wrongSum, S::Verified, true},
        {"wrong UDP checksum, unmarked", wrongSum, S::Unmarked, false},
        {"bad IPv4 header checksum, marked unfinished", badHeader, S::Unfinished, false},
        {"bad IPv4 header checksum, marked verified", badHeader, S::Verified, false},
    };
    for (const Case& c : cases) {
        const uint64_t before = core->damagedDatagrams.load();
        fromGateway(c.frame, c.status);
        EXPECT_EQ(delivered().size(), c.passes ? 1u : 0u) << c.name;
        // Each dropped frame adds one to damagedDatagrams; a passing frame adds nothing.
        EXPECT_EQ(core->damagedDatagrams.load(), before + (c.passes ? 0 : 1)) << c.name;
    }
}

TEST_F(DatapathTest, FlowsUseOnlyNatPortsTheyHold) {
    // Three ports held by other programs: the flow takes the fourth, the three wait at the back.
    busyAttempts = 3;
    fromApp(appTcp(51100, 1000, 0, SYN));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // Three refusals and then a hold make four attempts, and the flow uses the fourth port.
    ASSERT_EQ(tried.size(), 4u);
    EXPECT_EQ(out[0].srcPort, tried[3]);
    const std::vector<uint16_t> pool = core->flowThread->freePorts();
    // The three refused ports go back to the end of the free list, in the order they were tried.
    EXPECT_EQ(std::vector<uint16_t>(pool.end() - 3, pool.end()), std::vector<uint16_t>(tried.begin(), tried.begin() + 3));

    // No port can be held: the flow is dropped with an ERROR line and nothing leaves; a second
    // failure within the second is counted, not logged.
    busyAttempts = 1000;
    // After 8 attempts per flow, both new flows are dropped: the table keeps only the first flow
    // and the free list keeps its size.
    fromApp(appTcp(51101, 1000, 0, SYN));
    fromApp(appUdp(40100, 7100, bytes("x")));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 1u);
    EXPECT_EQ(core->flowThread->freePorts().size(), pool.size());
    EXPECT_TRUE(flowLogged("No NAT port could be held in 8 attempts, dropping flow : TCP"));
    // The UDP failure in the same second is counted but not logged.
    EXPECT_FALSE(flowLogged("dropping flow : UDP"));
    EXPECT_TRUE(logged("No flow for TCP First Packet"));

    // Out of descriptors: one ERROR line per second, the next one counts what it left out.
    holdErrno = EMFILE;
    log->clear();
    fromApp(appUdp(40101, 7101, bytes("x")));
    // In the same second as the earlier failures nothing is logged. A second later, the line
    // carries the EMFILE text and counts the 2 failures left out (the UDP flows of this second and
    // of the previous one).
    EXPECT_FALSE(flowLogged("Could not hold NAT port"));
    nowMs += 1000;
    fromApp(appUdp(40102, 7102, bytes("x")));
    EXPECT_TRUE(flowLogged("for a new flow, dropping it : Too many open files (2 more failures not logged)"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 1u);

    holdErrno = 0;
    busyAttempts = 0;
    // With refusals off, a new UDP flow sends its block and its data again.
    fromApp(appUdp(40103, 7103, bytes("x")));
    EXPECT_EQ(sent().size(), 2u);
}

// Every port held by other programs: each first packet is dropped, but the line saying so is
// written once a second with the count of the ones left out.
TEST_F(DatapathTest, FirstPacketsWithoutAFlowAreLoggedOnceASecond) {
    busyAttempts = 1000000;
    auto lines = [&] {
        size_t n = 0;
        for (const auto& t : log->texts("t_travo"))
            if (t.find("No flow for UDP First Packet (no NAT port could be held). Dropping.") != std::string::npos)
                ++n;
        return n;
    };
    for (uint16_t i = 0; i < 50; ++i) fromApp(appUdp(static_cast<uint16_t>(41000 + i), 7000, bytes("x")));
    EXPECT_TRUE(sent().empty());
    // 50 drops within a second write one line. 999 ms later there is still one. At 1000 ms a
    // second line counts the 50 left out: 49 from the burst plus the one at 999 ms.
    EXPECT_EQ(lines(), 1u);
    nowMs += 999;
    fromApp(appUdp(41100, 7000, bytes("x")));
    EXPECT_EQ(lines(), 1u);
    nowMs += 1;
    fromApp(appUdp(41101, 7000, bytes("x")));
    EXPECT_EQ(lines(), 2u);
    EXPECT_TRUE(logged("Dropping. (50 more drops not logged)"));
}

// Datagrams anyone can send from the gateway's address and port, each dropped with a line: the line
// is written once a second, the next one with the count of those left out.
TEST_F(DatapathTest, DropLinesOfForgedGatewayDatagramsAreWrittenOnceASecond) {
    fromApp(appUdp(40030, 7030, bytes("x")));
    const auto out = sent();
    ASSERT_FALSE(out.empty());
    const uint16_t nat = out[0].srcPort;
    const auto a = gw.learn(nat, out[0].payload);
    std::vector<uint8_t> badDigest = gw.reply(nat, gc::ackRecord(a));
    badDigest.back() ^= 1;
    std::vector<uint8_t> shortReply(44, 0);
    std::memcpy(shortReply.data(), METADATA_MAGIC, 8);
    const uint16_t tcpNat = openTcp(51120);
    // Four drop reasons: a bad digest, a reply to a port with no flow, the magic with no room for
    // a reply, and a reset whose ack 77777 does not acknowledge the TCP flow's SYN.
    const struct {
        const char* line;
        std::vector<uint8_t> datagram;
    } cases[] = {
        {"Digests are not equal!", gw.datagram(nat, badDigest)},
        {"Metadata reply not verified: no flow key for NAT port",
         gw.datagram(static_cast<uint16_t>(nat + 1), gw.reply(nat, gc::ackRecord(a)))},
        {"Found Magic Num but no Metadata : ", gw.datagram(nat, shortReply)},
        {"Dropping TCP reset outside the window of flow : ", gw.tcp(tcpNat, 0, 77777, RST | ACK, {})},
    };
    for (const auto& c : cases) {
        log->clear();
        // Ten copies give one line; a second later the eleventh writes the line again with the 9
        // that were left out.
        for (int i = 0; i < 10; ++i) fromGateway(c.datagram);
        EXPECT_EQ(countLogged(*log, c.line), 1u) << c.line;
        nowMs += 1000;
        fromGateway(c.datagram);
        EXPECT_EQ(countLogged(*log, c.line), 2u) << c.line;
        EXPECT_EQ(countLogged(*log, " (9 more drops not logged)"), 1u) << c.line;
    }
}

TEST_F(DatapathTest, GatewayResetActsOnlyWithTheExpectedSequenceNumber) {
    // A no-op byte followed by the window scale option with shift 7.
    const std::vector<uint8_t> wscale7 = {1, 3, 3, 7};
    const uint16_t nat = openTcp(51110, 80, 1000, wscale7);
    // Before the SYN-ACK only a reset that acknowledges the SYN counts (a refused connection).
    fromGateway(gw.tcp(nat, 0, 77777, RST | ACK, {}));
    fromGateway(gw.tcp(nat, 0, 0, RST, {}));
    EXPECT_TRUE(delivered().empty());
    EXPECT_FALSE(core->flowThread->get(nat).isEmpty());
    EXPECT_TRUE(logged("Dropping TCP reset outside the window of flow : " + std::to_string(nat)));

    // Established; the program's window is 1000 << 7; five bytes in: 9006 is expected next.
    acceptTcp(nat, 9000, 1001, wscale7);
    // Window 1000 scaled by 2^7 gives 128000; the 5 bytes of data at 9001 put the expected number
    // at 9006.
    fromApp(appTcp(51110, 1001, 9001, ACK, {}, 80, 1000));
    fromGateway(gw.tcp(nat, 9001, 1001, ACK | PSH, bytes("hello")));
    EXPECT_EQ(delivered().size(), 1u);

    struct Case {
        uint32_t seq;
        bool delivered;
    };
    // A reset is passed on only with seq in [9006, 9006 + 128000). Those that pass reach the
    // program but leave the flow in place; only the exact expected number ends it.
    const Case cases[] = {
        {9006 + 200000, false},  // far off: dropped
        {9005, false},           // behind the expected number
        {9006 + 128000, false},  // just past the window
        {9006 + 10, true},       // in the window: the program's stack answers with a challenge ACK
        {9006 + 127999, true},
    };
    for (const Case& c : cases) {
        fromGateway(gw.tcp(nat, c.seq, 1001, RST | ACK, {}));
        EXPECT_EQ(delivered().size(), c.delivered ? 1u : 0u) << c.seq;
        EXPECT_FALSE(core->flowThread->get(nat).isEmpty()) << c.seq;
    }

    // Data beyond a gap, or far off, does not move the expected number; in-order data and the
    // program's acknowledgement do.
    fromGateway(gw.tcp(nat, 9006 + 300000, 1001, ACK, bytes("zz")));
    fromGateway(gw.tcp(nat, 9006 + 300002, 1001, RST, {}));
    fromGateway(gw.tcp(nat, 9011, 1001, ACK, bytes("later")));
    fromGateway(gw.tcp(nat, 9006, 1001, ACK, bytes("first")));
    fromGateway(gw.tcp(nat, 9016, 1001, RST, {}));
    EXPECT_EQ(delivered().size(), 4u);  // the three data segments and the in-window reset
    EXPECT_FALSE(core->flowThread->get(nat).isEmpty());
    // The program's ACK of 9016 makes 9016 the expected number, and a reset carrying exactly that
    // number ends the flow.
    fromApp(appTcp(51110, 1001, 9016, ACK, {}, 80, 1000));
    fromGateway(gw.tcp(nat, 9016, 1001, RST, {}));
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_TRUE(core->flowThread->get(nat).isEmpty());
    EXPECT_TRUE(logged("Dropping TCP flow (RST) : " + std::to_string(nat)));

    // A blind reset does not complete the close of a closing flow either.
    sent();
    const uint16_t nat2 = openTcp(51111);
    acceptTcp(nat2, 5000, 1001);
    fromApp(appTcp(51111, 1001, 5001, FIN | ACK));
    // A reset 70000 past the remote ISN while the flow is closing is not delivered and does not
    // count as the close's final ACK.
    fromGateway(gw.tcp(nat2, 5000 + 70000, 1002, RST, {}));
    EXPECT_TRUE(delivered().empty());
    EXPECT_FALSE(core->flowThread->get(nat2).ackReceived);
}

TEST_F(DatapathTest, KeepAliveAcknowledgementsDoNotKeepIdleFlows) {
    fromApp(appUdp(40200, 7200, bytes("x")));
    auto out = sent();
    const uint16_t udpNat = out[0].srcPort;
    gw.learn(udpNat, out[0].payload);
    fromGateway(gw.datagram(udpNat, gw.reply(udpNat, gc::ackRecord(gw.flows[udpNat]))));
    const uint16_t tcpNat = openTcp(51200);
    acceptTcp(tcpNat, 9000, 1001);
    ASSERT_TRUE(core->flowThread->get(udpNat).acked);

    // The gateway answers every keep-alive with the flow's acknowledgement, as the test gateway does.
    for (int tick = 1; tick <= 20; ++tick) {
        nowMs += 15000;
        core->processFlowKeepalives();
        for (const auto& d : sent())
            fromGateway(gw.datagram(d.srcPort, gw.reply(d.srcPort, gc::ackRecord(gw.flows[d.srcPort]))));
        // The collection runs after every 15 s tick, and find(..., false) looks without
        // refreshing. The acked UDP flow is gone from tick 2 and the TCP flow from tick 20:
        // keep-alive acknowledgements do not keep them.
        core->flowThread->flowInfoGCCheckFlows();
        FlowInfo flow;  // looked at without a refresh
        EXPECT_EQ(core->flowThread->find(udpNat, flow, false), tick < 2) << tick;   // 30 s
        EXPECT_EQ(core->flowThread->find(tcpNat, flow, false), tick < 20) << tick;  // 300 s
    }
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 0u);
}

TEST_F(DatapathTest, NewConnectionOnTheTupleOfAClosedOneStartsAFreshFlow) {
    struct Case {
        const char* name;
        std::function<void(uint16_t sport, uint16_t nat)> close;
    };
    // Each case leaves the first connection closed in a different way, one of them closed but
    // still lingering.
    const Case cases[] = {
        {"network closed first, its last ACK lost",
         [this](uint16_t sport, uint16_t nat) {
             fromGateway(gw.tcp(nat, 9001, 1001, FIN | ACK, {}));
             fromApp(appTcp(sport, 1001, 9002, FIN | ACK));
         }},
        {"program reset a closing flow",
         [this](uint16_t sport, uint16_t) {
             fromApp(appTcp(sport, 1001, 9001, FIN | ACK));
             fromApp(appTcp(sport, 1002, 0, RST));
         }},
        {"gateway reset a closing flow",
         [this](uint16_t sport, uint16_t nat) {
             fromApp(appTcp(sport, 1001, 9001, FIN | ACK));
             fromGateway(gw.tcp(nat, 9001, 1002, RST, {}));
         }},
        {"closed gracefully, still lingering",
         [this](uint16_t sport, uint16_t nat) {
             fromGateway(gw.tcp(nat, 9001, 1001, FIN | ACK, {}));
             fromApp(appTcp(sport, 1001, 9002, FIN | ACK));
             fromGateway(gw.tcp(nat, 9002, 1002, ACK, {}));
             EXPECT_NE(core->flowThread->get(nat).lingerUntil, 0);
         }},
    };
    uint16_t sport = 51300;
    for (const Case& c : cases) {
        ++sport;
        const uint16_t nat = openTcp(sport);
        acceptTcp(nat, 9000, 1001);
        fromApp(appTcp(sport, 1001, 9001, ACK));
        c.close(sport, nat);
        sent();
        delivered();

        // The same tuple again, a new ISN: a new flow with its own port, key and announcement.
        const uint16_t nat2 = openTcp(sport, 80, 50000);
        ASSERT_NE(nat2, 0) << c.name;
        EXPECT_NE(nat2, nat) << c.name;
        EXPECT_TRUE(core->flowThread->get(nat).isEmpty()) << c.name;
        // The new flow starts with no closing state and no acknowledgement of its own.
        EXPECT_FALSE(core->flowThread->get(nat2).tcpClosing) << c.name;
        EXPECT_FALSE(core->flowThread->get(nat2).acked) << c.name;
        acceptTcp(nat2, 70000, 50001);
        fromApp(appTcp(sport, 50001, 70001, ACK));
        fromGateway(gw.tcp(nat2, 70001, 50001, ACK | PSH, bytes("data")));
        auto in = delivered();
        ASSERT_EQ(in.size(), 1u) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(in[0].end() - 4, in[0].end()), bytes("data")) << c.name;
        EXPECT_FALSE(core->flowThread->get(nat2).isEmpty()) << c.name;
        EXPECT_EQ(sent().size(), 1u) << c.name;

        // A repeated SYN of that connection keeps its flow.
        fromApp(appTcp(sport, 50000, 0, SYN));
        auto again = sent();
        ASSERT_EQ(again.size(), 1u) << c.name;
        EXPECT_EQ(again[0].srcPort, nat2) << c.name;
        EXPECT_TRUE(core->flowThread->get(nat2).acked) << c.name;
    }
}

// One segment of a close sequence; seq and ack count from the sender's and the receiver's ISN.
struct CloseStep {
    // True when the program sends the segment to the tunnel handler, false when the gateway sends
    // it.
    bool fromProgram;
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    std::string data;
    bool completes;  // this segment acknowledges the last FIN still open
};

TEST_F(DatapathTest, CloseCompletesOnlyWhenEachFinIsAcknowledged) {
    struct Case {
        const char* name;
        uint32_t local, remote;  // ISNs
        std::vector<CloseStep> steps;
    };
    // Each step's seq and ack are offsets from the ISNs. In the first case the remote FIN at
    // offset 1 is acknowledged by the program's ack 2, and only the remote ACK with ack 2,
    // acknowledging the program's FIN at 1, completes the close. Retransmitted FINs and stale ACKs
    // complete nothing.
    const Case cases[] = {
        {"remote end closes; its FIN+ACK retransmitted after the program's FIN",
         1000, 9000,
         {{false, 1, 1, FIN | ACK, "", false},
          {true, 1, 2, FIN | ACK, "", false},
          {false, 1, 1, FIN | ACK, "", false},
          {true, 1, 2, FIN | ACK, "", false},  // the program's FIN again: still passes
          {false, 2, 2, ACK, "", true}}},
        {"stale ACK (a duplicated data segment) after the program's FIN",
         1000, 9000,
         {{false, 1, 1, ACK | PSH, "abc", false},
          {false, 4, 1, FIN | ACK, "", false},
          {true, 1, 5, FIN | ACK, "", false},
          {false, 1, 1, ACK | PSH, "abc", false},
          {false, 4, 1, FIN | ACK, "", false},
          {false, 5, 2, ACK, "", true}}},
        {"program closes; its FIN+ACK retransmitted after the remote FIN",
         1000, 9000,
         {{true, 1, 1, FIN | ACK, "", false},
          {false, 1, 2, FIN | ACK, "", false},
          {true, 1, 1, FIN | ACK, "", false},
          {true, 2, 2, ACK, "", true}}},
        {"simultaneous close",
         1000, 9000,
         {{true, 1, 1, FIN | ACK, "", false},
          {false, 1, 1, FIN | ACK, "", false},
          {true, 2, 2, ACK, "", false},
          {false, 2, 2, ACK, "", true}}},
        {"both FINs on sequence numbers that wrap",
         0xFFFFFFFEu, 0xFFFFFFFFu,
         {{false, 1, 1, FIN | ACK, "", false},
          {true, 1, 2, FIN | ACK, "", false},
          {false, 1, 1, FIN | ACK, "", false},
          {false, 2, 2, ACK, "", true}}},
    };
    uint16_t sport = 52000;
    for (const Case& c : cases) {
        const uint16_t nat = establish(++sport, c.local, c.remote);
        // Data moves the sequence: "abc" at offset 1 puts the FIN at 4, acknowledged by 5.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const CloseStep& st = c.steps[i];
            log->clear();
            if (st.fromProgram) {
                fromApp(appTcp(sport, c.local + st.seq, c.remote + st.ack, st.flags, bytes(st.data)));
                EXPECT_EQ(sent().size(), 1u) << c.name << " step " << i;
            } else {
                fromGateway(gw.tcp(nat, c.remote + st.seq, c.local + st.ack, st.flags, bytes(st.data)));
                EXPECT_EQ(delivered().size(), 1u) << c.name << " step " << i;
            }
            // Every segment passes through; only the step marked completes writes the termination
            // line, and the flow stays afterwards, lingering.
            EXPECT_EQ(logged("Gracefully terminated TCP flow : " + std::to_string(nat)), st.completes)
                << c.name << " step " << i;
            EXPECT_FALSE(core->flowThread->get(nat).isEmpty()) << c.name << " step " << i;
        }
        // A non-zero lingerUntil shows that each case ended in the linger state.
        EXPECT_NE(core->flowThread->get(nat).lingerUntil, 0) << c.name;
    }
}

TEST_F(DatapathTest, ClosedFlowLingersForLateRetransmissionsThenGoes) {
    const uint16_t nat = establish(52100, 1000, 9000);
    fromGateway(gw.tcp(nat, 9001, 1001, FIN | ACK, {}));
    fromApp(appTcp(52100, 1001, 9002, FIN | ACK));
    fromGateway(gw.tcp(nat, 9002, 1002, ACK, {}));
    ASSERT_TRUE(logged("Gracefully terminated TCP flow : " + std::to_string(nat)));
    sent();
    delivered();

    // Late retransmissions of either FIN and of the last ACK pass both ways until the linger ends,
    // and change nothing.
    nowMs += flowInfoThread::kLingerMs - 1;
    log->clear();
    fromGateway(gw.tcp(nat, 9001, 1001, FIN | ACK, {}));
    fromApp(appTcp(52100, 1002, 9002, ACK));
    fromApp(appTcp(52100, 1001, 9002, FIN | ACK));
    fromGateway(gw.tcp(nat, 9002, 1002, ACK, {}));
    EXPECT_EQ(delivered().size(), 2u);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_FALSE(logged("Gracefully terminated TCP flow"));

    // Then it goes as any released flow: nothing passes.
    nowMs += 1;
    // At kLingerMs the flow is released: packets are dropped as unknown, and the flow table logs
    // the release.
    fromApp(appTcp(52100, 1001, 9002, FIN | ACK));
    fromGateway(gw.tcp(nat, 9001, 1001, FIN | ACK, {}));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(logged("Dropping unknown TCP packet"));
    EXPECT_TRUE(flowLogged("Releasing closed TCP Flow info : 198.51.100.7:80 on port : 52100 and NAT port : " +
                           std::to_string(nat)));
    EXPECT_TRUE(core->flowThread->get(nat).isEmpty());

    // Without further packets the keep-alive selection releases it; no keep-alive goes out for it.
    const uint16_t nat2 = establish(52101, 1000, 9000);
    fromApp(appTcp(52101, 1001, 9001, FIN | ACK));
    fromGateway(gw.tcp(nat2, 9001, 1002, FIN | ACK, {}));
    fromApp(appTcp(52101, 1002, 9002, ACK));
    sent();
    nowMs += 15000;
    // 15 s later the keep-alive pass releases the closed flow and sends nothing for it.
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(core->flowThread->flowCount(), 0u);
}

TEST_F(DatapathTest, ResetEndsTheFlowInEveryState) {
    struct Case {
        const char* name;
        std::vector<CloseStep> before;
        uint32_t remoteNext;  // the sequence number the remote end's reset carries
        uint32_t localNext;   // and the program's
    };
    // remoteNext and localNext are the next sequence offsets: 1 while a side has sent no FIN, 2
    // after its FIN.
    const Case cases[] = {
        {"open", {}, 1, 1},
        {"remote FIN received", {{false, 1, 1, FIN | ACK, "", false}}, 2, 1},
        {"program FIN sent", {{true, 1, 1, FIN | ACK, "", false}}, 1, 2},
        {"both FINs, last ACK missing",
         {{false, 1, 1, FIN | ACK, "", false}, {true, 1, 2, FIN | ACK, "", false}}, 2, 2},
        {"closed, lingering",
         {{false, 1, 1, FIN | ACK, "", false}, {true, 1, 2, FIN | ACK, "", false}, {false, 2, 2, ACK, "", true}},
         2, 2},
    };
    uint16_t sport = 52200;
    for (const bool byProgram : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (byProgram ? " (program)" : " (remote end)");
            const uint16_t nat = establish(++sport, 1000, 9000);
            for (const CloseStep& st : c.before) {
                if (st.fromProgram)
                    fromApp(appTcp(sport, 1000 + st.seq, 9000 + st.ack, st.flags));
                else
                    fromGateway(gw.tcp(nat, 9000 + st.seq, 1000 + st.ack, st.flags, {}));
            }
            sent();
            delivered();
            log->clear();
            if (byProgram) {
                // A bare RST with ack 0. From either side the reset is passed on and the flow is
                // deleted, in every state.
                fromApp(appTcp(sport, 1000 + c.localNext, 0, RST));
                EXPECT_EQ(sent().size(), 1u) << name;
            } else {
                fromGateway(gw.tcp(nat, 9000 + c.remoteNext, 0, RST, {}));
                EXPECT_EQ(delivered().size(), 1u) << name;
            }
            EXPECT_TRUE(core->flowThread->get(nat).isEmpty()) << name;
            EXPECT_TRUE(logged("Dropping TCP flow (RST) : " + std::to_string(nat))) << name;
        }
    }
    // Nothing is left for keep-alives to announce.
    EXPECT_EQ(core->flowThread->flowCount(), 0u);
    nowMs += 15000;
    core->processFlowKeepalives();
    EXPECT_TRUE(sent().empty());
}

TEST_F(DatapathTest, MetadataBlocksReachTheWireInTheOrderOfTheirNumbers) {
    // Tunnel readers open UDP and TCP flows at once, each in batches whose writes it holds, while
    // the re-send timer announces the unacknowledged UDP flows again.
    core->seqNum = 1000;
    // 8 readers × 6 batches × 4 flows = 192 flows, alternating UDP and TCP, each on its own source
    // port.
    constexpr int kReaders = 8, kBatches = 6, kFlowsPerBatch = 4;
    std::atomic<bool> readersDone{false};
    // The re-sender advances the clock 300 ms a round, past the 250 ms re-send wait, for at most
    // 10 rounds or until the readers finish.
    std::thread resender([&] {
        for (int round = 0; round < 10 && !readersDone.load(); ++round) {
            nowMs += 300;
            core->processFlowMetaResend();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int b = 0; b < kBatches; ++b) {
                tTravo::tunBatchHandler(true, core.get());
                for (int f = 0; f < kFlowsPerBatch; ++f) {
                    const uint16_t sport = static_cast<uint16_t>(20000 + (r * kBatches + b) * kFlowsPerBatch + f);
                    if (f % 2 == 0)
                        fromApp(appUdp(sport, 53, bytes("query")));
                    else
                        fromApp(appTcp(sport, 1, 0, SYN));
                }
                tTravo::tunBatchHandler(false, core.get());
            }
        });
    }
    for (auto& t : readers)
        t.join();
    readersDone = true;
    resender.join();

    // The numbers of the blocks in the order the frames reached the raw interface.
    std::vector<uint32_t> numbers;
    // UDP blocks travel alone, starting with the magic. TCP blocks ride as the SYN's data. UDP
    // data datagrams are skipped.
    for (const gc::Datagram& d : sent()) {
        std::vector<uint8_t> block;
        if (gc::hasMagic(d.payload.data(), d.payload.size())) {
            block = d.payload;
        } else {
            const FlowInfo flow = core->flowThread->get(d.srcPort);
            if (flow.protocol != IPPROTO_TCP)
                continue;
            const auto seg = gc::tcpFromCarriage(d.payload, flow.srcPort, flow.dstPort);
            block.assign(seg.begin() + gc::tcpHeaderLength(seg.data(), seg.size()), seg.end());
        }
        gc::FlowAnnouncement a;
        ASSERT_EQ(gc::parseFlowMetadata(gatewayKeys(), block.data(), block.size(), a), gc::OK);
        numbers.push_back(a.sequence);
    }
    // There is at least one block per flow, more where blocks were re-sent. Strictly rising
    // numbers show the blocks reached the wire in the order they were numbered, across threads and
    // batches.
    ASSERT_GE(numbers.size(), static_cast<size_t>(kReaders * kBatches * kFlowsPerBatch));
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_LT(numbers[i - 1], numbers[i]) << "block " << i << " of " << numbers.size();
}

} // namespace
