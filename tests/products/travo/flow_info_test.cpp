// labels: tsan asan
// The flow table: port range, NAT pool, records, lookups, verdicts, TCP close state, keep-alive
// and re-send selection, collection, and the collection thread.
#include "products/travo/flow_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "utils/exception.h"

namespace {

// IP protocol numbers as the table takes them.
constexpr u_char ICMP = 1;
constexpr u_char TCP = 6;
constexpr u_char UDP = 17;

const Ipv4Addr kSrc("10.0.0.2");
const Ipv4Addr kDst("93.184.216.34");
// The NAT address passed to every update. Host sockets in these tests bind to loopback.
const Ipv4Addr kNat("127.0.0.1");

// A table over a port range file of its own (ports below the kernel's ephemeral range, so host
// sockets bind) and a clock the test moves.
struct Table {
    // Writes rangeText to a file named ip_local_port_range in a temporary directory and points the
    // table at it. The default "29100 29164" gives a pool of 64 ports, 29100 to 29163, since the
    // last port is left out.
    explicit Table(const std::string& rangeText = "29100 29164",
                   std::function<int(unsigned char*, int)> random = nullptr) {
        const std::string path = dir / "ip_local_port_range";
        std::ofstream(path) << rangeText;
        FlowTableOptions options;
        options.portRangePath = path;
        // The table reads the atomic clock from the test thread and from its collection thread
        // alike. The test moves it by plain assignment or +=.
        options.clock = [this] { return clock.load(); };
        options.randomBytes = std::move(random);
        table = std::make_unique<flowInfoThread>(options);
    }
    FlowInfo add(u_char proto, uint16_t sport, uint16_t dport, const Ipv4Addr& dst = kDst) {
        // Creates the flow if missing (last argument false). Every flow here has source kSrc and
        // NAT address kNat, so tuples differ only in protocol, ports and destination.
        return table->update(proto, kSrc, sport, dst, dport, kNat, false);
    }
    TempDir dir;
    std::atomic<int64_t> clock{1000};
    std::unique_ptr<flowInfoThread> table;
};

// Descriptor 0 counts as no socket, as in the copy update returns before the socket exists.
bool isOpen(int fd) { return fd > 0 && fcntl(fd, F_GETFD) != -1; }

// An Ethernet frame with a 20-byte IPv4 header and the given layer-4 bytes.
std::shared_ptr<IPacket> frame(uint8_t proto, const std::vector<uint8_t>& l4) {
    std::vector<uint8_t> bytes(14, 0);
    bytes[12] = 0x08;
    const size_t total = 20 + l4.size();
    std::vector<uint8_t> ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, proto, 0, 0,
                               10, 0, 0, 2, 93, 184, 216, 34};
    bytes.insert(bytes.end(), ip.begin(), ip.end());
    bytes.insert(bytes.end(), l4.begin(), l4.end());
    auto packet = std::make_shared<Packet>(bytes);
    packet->setL2HeaderStart(packet->getRawPacket());
    packet->setL3HeaderStart(packet->getRawPacket() + 14);
    return packet;
}

// Byte 12's 0x50 is a data offset of five 32-bit words, 20 bytes. The flags byte is 13.
std::vector<uint8_t> tcpHeader(uint16_t sport, uint16_t dport, uint8_t flags) {
    std::vector<uint8_t> h(20, 0);
    h[0] = uint8_t(sport >> 8), h[1] = uint8_t(sport);
    h[2] = uint8_t(dport >> 8), h[3] = uint8_t(dport);
    h[12] = 0x50;
    h[13] = flags;
    return h;
}

std::vector<uint8_t> udpHeader(uint16_t sport, uint16_t dport) {
    // A length of 8 means no payload, with a zero checksum.
    return {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 8, 0, 0};
}

// Type 8, code 0, id at bytes 4 and 5. The table keys an echo flow by that id in both port fields,
// as t.add(ICMP, id, id) does below.
std::vector<uint8_t> icmpEcho(uint16_t id) { return {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1}; }

bool hasText(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Two whitespace-separated numbers with first < last, both within 1 to 65535 and nothing more.
// Tabs, newlines and padding are accepted. first and last start at 7 and are checked only when
// parsing succeeds.
TEST(FlowInfoPortRange, Texts) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t first;
        uint16_t last;
    } cases[] = {
        {"32768\t60999\n", true, 32768, 60999},
        {"1024 65535", true, 1024, 65535},
        {"  40000   40001  ", true, 40000, 40001},
        {"", false, 0, 0},
        {"32768", false, 0, 0},
        {"abc def", false, 0, 0},
        {"60999 32768", false, 0, 0},
        {"5000 5000", false, 0, 0},
        {"0 100", false, 0, 0},
        {"70000 80000", false, 0, 0},
        {"-5 100", false, 0, 0},
        {"1000 2000 3000", false, 0, 0},
    };
    for (const auto& c : cases) {
        uint16_t first = 7, last = 7;
        EXPECT_EQ(c.ok, flowInfoThread::parsePortRange(c.text, first, last)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.first, first) << c.text;
            EXPECT_EQ(c.last, last) << c.text;
        }
    }
}

// 32768 to 60999 without 60999 gives 60999 - 32768 = 28231 ports. Sorting and adjacent_find show
// the pool holds each port once.
TEST(FlowInfoPortRange, PoolIsTheRangeWithoutItsLastPortShuffled) {
    Table t("32768\t60999\n");
    EXPECT_EQ(32768, t.table->getPortRangeFirst());
    EXPECT_EQ(60999, t.table->getPortRangeLast());
    std::vector<uint16_t> pool = t.table->freePorts();
    ASSERT_EQ(60999u - 32768u, pool.size());
    EXPECT_FALSE(std::is_sorted(pool.begin(), pool.end()));
    std::sort(pool.begin(), pool.end());
    EXPECT_EQ(32768, pool.front());
    EXPECT_EQ(60998, pool.back());
    EXPECT_EQ(pool.end(), std::adjacent_find(pool.begin(), pool.end()));
}

// The fallback range is 49152 to 65535. Leaving out 65535 gives 16383 ports.
TEST(FlowInfoPortRange, UnreadableOrInvalidRangeKeepsTheDefault) {
    auto capture = LogCapture::install();
    for (const char* text : {"", "60999 32768", "x"}) {
        capture->clear();
        Table t(text);
        EXPECT_EQ(49152, t.table->getPortRangeFirst());
        EXPECT_EQ(65535, t.table->getPortRangeLast());
        std::vector<uint16_t> pool = t.table->freePorts();
        EXPECT_EQ(16383u, pool.size());
        EXPECT_EQ(pool.end(), std::find(pool.begin(), pool.end(), 65535));
        EXPECT_TRUE(hasText(capture->texts("flowInfo"), "Invalid port range")) << text;
        EXPECT_TRUE(hasText(capture->texts("flowInfo"), "UDP Dynamic Ports : 49152-65535"));
    }
    capture->clear();
    // A file that cannot be read falls back to the same default, with its own log line.
    FlowTableOptions options;
    options.portRangePath = "/nonexistent/ip_local_port_range";
    flowInfoThread table(options);
    EXPECT_EQ(16383u, table.freePorts().size());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "Could not read /nonexistent/ip_local_port_range"));
}

// On creation, the flow takes a port from the pool, key material, the clock's 1000 as its metadata
// and keep-alive stamps, and a host socket.
TEST(FlowInfo, CreatesAUdpFlowWithKeyMaterialPortAndHostSocket) {
    Table t;
    const size_t poolBefore = t.table->freePorts().size();
    const FlowInfo created = t.add(UDP, 5353, 80);
    ASSERT_FALSE(created.isEmpty());
    EXPECT_EQ(UDP, created.protocol);
    EXPECT_EQ(kSrc, created.srcAddr);
    EXPECT_EQ(kDst, created.dstAddr);
    EXPECT_EQ(5353, created.srcPort);
    EXPECT_EQ(80, created.dstPort);
    EXPECT_GE(created.natPort, 29100);
    EXPECT_LT(created.natPort, 29164);
    EXPECT_EQ(32u, created.symmetricKey.size());
    EXPECT_EQ(16u, created.symmetricIV.size());
    EXPECT_TRUE(created.encrypt);
    EXPECT_FALSE(created.acked);
    EXPECT_FALSE(created.dropped);
    EXPECT_EQ(1000, created.metaSentTime);
    EXPECT_EQ(1000, created.lastKeepaliveTime);
    // The creating copy is taken before the socket and the first stamp.
    EXPECT_EQ(0, created.udpSocket);
    EXPECT_EQ(0, created.lastPacketTime);
    // Creating the flow took exactly one port from the pool.
    EXPECT_EQ(poolBefore - 1, t.table->freePorts().size());

    // The stored record has the socket and the packet stamp that the creating copy lacks.
    const FlowInfo stored = t.table->get(UDP, kSrc, 5353, kDst, 80);
    EXPECT_EQ(created.natPort, stored.natPort);
    EXPECT_EQ(created.symmetricKey, stored.symmetricKey);
    EXPECT_EQ(1000, stored.lastPacketTime);
    ASSERT_TRUE(isOpen(stored.udpSocket));
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(0, getsockname(stored.udpSocket, reinterpret_cast<sockaddr*>(&bound), &len));
    EXPECT_EQ(created.natPort, ntohs(bound.sin_port));
    // The socket holds the NAT port on loopback, not on any address of the flow.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), bound.sin_addr.s_addr);

    // Deleting by tuple removes the flow from the NAT-port lookup as well.
    t.table->deleteFlow(UDP, kSrc, 5353, kDst, 80);
    EXPECT_TRUE(t.table->get(UDP, kSrc, 5353, kDst, 80).isEmpty());
    EXPECT_TRUE(t.table->get(created.natPort).isEmpty());
    // Released, the port stays held through its quarantine, then returns to the back of the pool.
    EXPECT_TRUE(isOpen(stored.udpSocket));
    EXPECT_EQ(std::vector<uint16_t>{created.natPort}, t.table->quarantinedPorts());
    EXPECT_EQ(poolBefore - 1, t.table->freePorts().size());
    // Exactly kPortQuarantineMs after the release, one collection pass closes the socket and
    // appends the port to the back of the pool.
    t.clock += flowInfoThread::kPortQuarantineMs;
    t.table->flowInfoGCCheckFlows();
    EXPECT_FALSE(isOpen(stored.udpSocket));
    EXPECT_TRUE(t.table->quarantinedPorts().empty());
    EXPECT_EQ(created.natPort, t.table->freePorts().back());
    EXPECT_EQ(poolBefore, t.table->freePorts().size());
}

// The host socket holds the NAT port: a datagram to it is neither answered with "port
// unreachable" nor queued on the socket while the flow lives and through the quarantine after its
// release; once that has ended the kernel refuses it.
TEST(FlowInfo, HostSocketHoldsTheNatPortAndReceivesNothing) {
    Table t;
    const FlowInfo created = t.add(UDP, 5353, 53);
    const int placeholder = t.table->get(created.natPort).udpSocket;
    ASSERT_TRUE(isOpen(placeholder));

    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(created.natPort);
    ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof(to)));

    // Three datagrams, so one stray delivery or error cannot hide among the others.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, send(peer, "x", 1, 0));
    // Loopback delivers at once; an ICMP answer would show as an error on the connected peer.
    pollfd watch[2] = {{placeholder, POLLIN, 0}, {peer, 0, 0}};
    // poll returning 0 means the placeholder never became readable and the peer saw no error
    // within 300 ms.
    EXPECT_EQ(0, poll(watch, 2, 300));
    int queued = -1;
    // FIONREAD confirms that nothing sits queued on the placeholder even without a read.
    ASSERT_EQ(0, ioctl(placeholder, FIONREAD, &queued));
    EXPECT_EQ(0, queued);
    int err = -1;
    socklen_t len = sizeof(err);
    ASSERT_EQ(0, getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len));
    EXPECT_EQ(0, err);

    // Released by NAT port, the port enters quarantine with its socket still open, and it stays
    // just as quiet.
    t.table->deleteFlow(created.natPort);
    ASSERT_EQ(1, send(peer, "y", 1, 0));
    EXPECT_EQ(0, poll(watch, 2, 300));
    ASSERT_EQ(0, ioctl(placeholder, FIONREAD, &queued));
    EXPECT_EQ(0, queued);

    t.clock += flowInfoThread::kPortQuarantineMs;
    t.table->flowInfoGCCheckFlows();
    // After the quarantine ends the socket is closed, so the kernel refuses the datagram. The
    // connected peer sees it as POLLERR, which poll reports even with no events asked for, and
    // SO_ERROR gives ECONNREFUSED.
    ASSERT_EQ(1, send(peer, "z", 1, 0));
    pollfd refused{peer, 0, 0};
    ASSERT_EQ(1, poll(&refused, 1, 5000));
    EXPECT_TRUE(refused.revents & POLLERR);
    ASSERT_EQ(0, getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len));
    EXPECT_EQ(ECONNREFUSED, err);
    close(peer);
}

TEST(FlowInfo, EncryptionFollowsTheDestinationPort) {
    Table t;
    struct Case {
        u_char proto;
        uint16_t dport;
        bool encrypt;
    } cases[] = {{TCP, 443, false}, {TCP, 80, true}, {UDP, 853, false}, {UDP, 53, true},
                 {ICMP, 22, false}, {ICMP, 7, true}, {TCP, 8443, false}, {TCP, 3389, false}};
    uint16_t sport = 2000;
    for (const auto& c : cases) {
        // An ICMP flow uses its id as both ports. TCP and UDP take fresh source ports from 2000,
        // so each case makes a new flow.
        const uint16_t s = c.proto == ICMP ? c.dport : sport++;
        EXPECT_EQ(c.encrypt, t.add(c.proto, s, c.dport).encrypt) << int(c.proto) << "/" << c.dport;
    }
}

TEST(FlowInfo, UpdateFindsAndRefreshesOrLooksUpOnly) {
    Table t;
    const FlowInfo created = t.add(TCP, 3000, 80);
    t.clock = 5000;
    // The update finds the existing flow: same NAT port, no second record, and the stored stamp
    // moves to 5000.
    const FlowInfo again = t.table->update(TCP, kSrc, 3000, kDst, 80, kNat, false);
    EXPECT_EQ(created.natPort, again.natPort);
    EXPECT_EQ(1000, again.lastPacketTime);  // the copy holds the previous stamp
    EXPECT_EQ(5000, t.table->get(TCP, kSrc, 3000, kDst, 80).lastPacketTime);
    EXPECT_EQ(1u, t.table->flowCount());
    // The copy of this TCP flow found again shows no metadata send time.
    EXPECT_EQ(0, again.metaSentTime);

    // With the last argument true, a missing tuple is only looked up. It answers the empty flow
    // and creates neither a record nor a NAT entry.
    EXPECT_TRUE(t.table->update(TCP, kSrc, 3001, kDst, 80, kNat, true).isEmpty());
    EXPECT_EQ(1u, t.table->flowCount());
    EXPECT_EQ(1u, t.table->natCount());
}

TEST(FlowInfo, LookupsOfMissingFlows) {
    Table t;
    t.add(UDP, 4000, 53);
    EXPECT_TRUE(t.table->get(UDP, kSrc, 4001, kDst, 53).isEmpty());
    EXPECT_TRUE(t.table->get(TCP, kSrc, 4000, kDst, 53).isEmpty());
    // 29099 lies just below the range start of 29100, so no flow can hold it.
    EXPECT_TRUE(t.table->get(uint16_t(29099)).isEmpty());
    EXPECT_FALSE(t.table->flowExists(TCP, kSrc, 4000, kDst, 53));
    EXPECT_TRUE(t.table->flowExists(UDP, kSrc, 4000, kDst, 53));
    EXPECT_FALSE(t.table->ackFlow(UDP, kSrc, 4001, kDst, 53));
    EXPECT_FALSE(t.table->dropFlow(ICMP, kSrc, 4000, kDst, 53));
    const size_t pool = t.table->freePorts().size();
    // Deleting a port or a tuple that has no flow returns nothing to the pool and removes nothing.
    t.table->deleteFlow(uint16_t(29099));
    t.table->deleteFlow(TCP, kSrc, 4000, kDst, 53);
    EXPECT_EQ(pool, t.table->freePorts().size());
    EXPECT_EQ(1u, t.table->flowCount());
}

TEST(FlowInfo, AcknowledgeAndDropStick) {
    Table t;
    t.add(UDP, 4000, 53);
    EXPECT_TRUE(t.table->ackFlow(UDP, kSrc, 4000, kDst, 53));
    EXPECT_TRUE(t.table->dropFlow(UDP, kSrc, 4000, kDst, 53));
    const FlowInfo f = t.table->get(UDP, kSrc, 4000, kDst, 53);
    EXPECT_TRUE(f.acked);
    EXPECT_TRUE(f.dropped);
}

TEST(FlowInfo, GetByNatPortRefreshes) {
    Table t;
    const FlowInfo created = t.add(UDP, 4000, 53);
    t.clock = 7000;
    // Unlike update, a lookup by NAT port returns a copy that already shows the refreshed stamp of
    // 7000.
    const FlowInfo found = t.table->get(created.natPort);
    EXPECT_EQ(4000, found.srcPort);
    EXPECT_EQ(7000, found.lastPacketTime);
}

// The per-packet lookups: a copy into the caller's record that reuses its key storage; a dropped
// flow is answered but not refreshed; a missing one leaves the record alone.
TEST(FlowInfo, FindCopiesIntoTheCallersRecord) {
    Table t;
    const FlowInfo created = t.add(TCP, 3000, 80);
    FlowInfo out;
    t.clock = 2000;
    // With refresh false, the stored stamp stays at the creation time although the clock reads
    // 2000.
    ASSERT_TRUE(t.table->find(TCP, kSrc, 3000, kDst, 80, out, false));
    EXPECT_EQ(created.natPort, out.natPort);
    EXPECT_EQ(created.symmetricKey, out.symmetricKey);
    EXPECT_EQ(created.symmetricIV, out.symmetricIV);
    EXPECT_EQ(1000, t.table->get(TCP, kSrc, 3000, kDst, 80).lastPacketTime);  // not refreshed

    // The buffers' addresses, to show that later finds copy into them rather than replacing them.
    const uint8_t* key = out.symmetricKey.data();
    const uint8_t* iv = out.symmetricIV.data();
    t.clock = 3000;
    ASSERT_TRUE(t.table->find(TCP, kSrc, 3000, kDst, 80, out, true));
    EXPECT_EQ(key, out.symmetricKey.data());
    EXPECT_EQ(iv, out.symmetricIV.data());
    EXPECT_EQ(1000, out.lastPacketTime);  // the copy holds the previous stamp, as update's
    EXPECT_EQ(3000, t.table->get(TCP, kSrc, 3000, kDst, 80).lastPacketTime);

    t.table->dropFlow(TCP, kSrc, 3000, kDst, 80);
    t.clock = 4000;
    // A dropped flow is still found and reported as dropped. Its stored stamp stays at 3000
    // although the clock reads 4000.
    ASSERT_TRUE(t.table->find(TCP, kSrc, 3000, kDst, 80, out, true));
    EXPECT_TRUE(out.dropped);
    EXPECT_EQ(3000, t.table->get(TCP, kSrc, 3000, kDst, 80).lastPacketTime);

    t.clock = 5000;
    // Find by NAT port refreshes, and like get by port, its copy shows the new stamp of 5000.
    ASSERT_TRUE(t.table->find(created.natPort, out));
    EXPECT_EQ(3000, out.srcPort);
    EXPECT_EQ(5000, out.lastPacketTime);
    EXPECT_EQ(key, out.symmetricKey.data());

    // A different source port, a different protocol and a port below the range all miss, and out
    // keeps the previous flow.
    EXPECT_FALSE(t.table->find(TCP, kSrc, 3001, kDst, 80, out, true));
    EXPECT_FALSE(t.table->find(UDP, kSrc, 3000, kDst, 80, out, true));
    EXPECT_FALSE(t.table->find(uint16_t(29099), out));
    EXPECT_EQ(created.natPort, out.natPort);  // untouched
    EXPECT_EQ(1u, t.table->flowCount());
}

TEST(FlowInfo, TcpCloseSequence) {
    Table t;
    t.add(TCP, 5000, 80);
    auto state = [&](uint32_t flag) {
        return t.table->updateTCPState(TCP, kSrc, 5000, kDst, 80, static_cast<TCP_STATE_FLAGS>(flag));
    };
    // 4 is not one of the close flags: it records nothing and does not mark the flow closing.
    EXPECT_FALSE(state(4));
    EXPECT_FALSE(t.table->get(TCP, kSrc, 5000, kDst, 80).tcpClosing);
    // The program's FIN alone marks the flow closing.
    EXPECT_FALSE(state(TCP_LOCAL_FIN));
    EXPECT_TRUE(t.table->get(TCP, kSrc, 5000, kDst, 80).tcpClosing);
    // A repeated remote FIN changes nothing. The call returns true only once both FINs and both
    // ACKs are recorded, which the local ACK completes here.
    EXPECT_FALSE(state(TCP_REMOTE_FIN));
    EXPECT_FALSE(state(TCP_REMOTE_FIN));
    EXPECT_FALSE(state(TCP_REMOTE_ACK));
    EXPECT_TRUE(state(TCP_LOCAL_ACK));
    // Once complete, a further close flag still answers true.
    EXPECT_TRUE(state(TCP_LOCAL_FIN));
    const FlowInfo f = t.table->get(TCP, kSrc, 5000, kDst, 80);
    EXPECT_TRUE(f.finSentLocal && f.ackSentLocal && f.finReceived && f.ackReceived);
    // A tuple with no flow answers false.
    EXPECT_FALSE(t.table->updateTCPState(TCP, kSrc, 5001, kDst, 80, TCP_LOCAL_FIN));
}

// A segment with only sequence, acknowledgement, flags and data length set.
TcpSegmentView segment(uint32_t seq, uint32_t ack, uint8_t flags, uint32_t dataLen = 0) {
    TcpSegmentView v;
    v.seq = seq, v.ack = ack, v.flags = flags, v.dataLen = dataLen;
    return v;
}

// A remote ACK completes the program's side of the close only when it covers the program's FIN,
// counted in serial arithmetic (the FIN here sits on the last sequence number before the wrap).
TEST(FlowInfo, CloseAcknowledgementMustCoverTheFin) {
    // TCP header flag bits.
    constexpr uint8_t FIN = 0x01, ACK = 0x10;
    struct Case {
        uint32_t ack;
        bool covers;
    };
    // A FIN takes one sequence number, so the ACK that covers a FIN at 0xFFFFFFFF is 0 after the
    // wrap. 0xFFFFFFFE and 0xFFFFFFFF fall before it. 5 and 0x7FFFFFFE lie ahead of it within half
    // the sequence space.
    const Case cases[] = {{0xFFFFFFFEu, false}, {0xFFFFFFFFu, false}, {0u, true}, {5u, true}, {0x7FFFFFFEu, true}};
    uint16_t sport = 7100;
    for (const Case& c : cases) {
        Table t;
        // Each case has a table of its own and a new source port, incremented before use so that
        // sport matches the flow below.
        const FlowInfo f = t.add(TCP, ++sport, 80);
        // Two data bytes, then the FIN on 0xFFFFFFFF.
        EXPECT_FALSE(t.table->closeLocalTcp(kSrc, sport, kDst, 80, segment(0xFFFFFFFDu, 7, FIN | ACK, 2)));
        // The remote FIN is recorded whatever the ACK number. ackReceived depends only on whether
        // c.ack covers the program's FIN.
        EXPECT_FALSE(t.table->closeRemoteTcp(f.natPort, segment(7, c.ack, FIN | ACK)));
        const FlowInfo after = t.table->get(TCP, kSrc, sport, kDst, 80);
        EXPECT_EQ(0xFFFFFFFFu, after.localFinSeq);
        EXPECT_TRUE(after.finReceived);
        EXPECT_EQ(c.covers, after.ackReceived) << c.ack;
        // The program's ACK of the remote FIN completes the close exactly when both are covered.
        EXPECT_EQ(c.covers, t.table->closeLocalTcp(kSrc, sport, kDst, 80, segment(0, 8, ACK))) << c.ack;
    }
}

// A closed flow stays kLingerMs and then goes; a record that took its place (same tuple, same
// port) is not released by the old flow's linger.
TEST(FlowInfo, ClosedFlowLingersThenGoes) {
    constexpr uint8_t FIN = 0x01, ACK = 0x10;
    auto capture = LogCapture::install(LL_INFO);
    // "29200 29201" leaves one pool port, 29200, so the second flow can only get the first flow's
    // port.
    Table t("29200 29201");  // one port
    auto close = [&](const FlowInfo& f) {
        // The remote FIN is at 500 and the program's FIN at 100 ACKs it with 501. The remote ACK
        // of 101 then covers the program's FIN and completes the close. The call answers true for
        // that ACK only.
        EXPECT_FALSE(t.table->closeRemoteTcp(f.natPort, segment(500, 100, FIN | ACK)));
        EXPECT_FALSE(t.table->closeLocalTcp(kSrc, 7000, kDst, 80, segment(100, 501, FIN | ACK)));
        EXPECT_TRUE(t.table->closeRemoteTcp(f.natPort, segment(501, 101, ACK)));
        EXPECT_FALSE(t.table->closeRemoteTcp(f.natPort, segment(501, 101, ACK)));  // once
    };
    const FlowInfo first = t.add(TCP, 7000, 80);
    close(first);
    // The first close completed at clock 1000.
    EXPECT_EQ(1000 + flowInfoThread::kLingerMs, t.table->get(TCP, kSrc, 7000, kDst, 80).lingerUntil);

    // Released early (a new connection on the tuple); the port serves the next flow.
    t.table->deleteFlow(TCP, kSrc, 7000, kDst, 80);
    t.clock += flowInfoThread::kLingerMs - 1;
    const FlowInfo second = t.add(TCP, 7000, 80);
    ASSERT_EQ(first.natPort, second.natPort);
    // The clock now stands at the first flow's lingerUntil, yet the second flow is still found and
    // counted.
    t.clock += 1;
    FlowInfo out;
    EXPECT_TRUE(t.table->find(second.natPort, out));
    EXPECT_EQ(1u, t.table->flowCount());

    close(second);
    // A linger counts from the time the close completed, not from the flow's creation.
    EXPECT_EQ(t.clock + flowInfoThread::kLingerMs, t.table->get(TCP, kSrc, 7000, kDst, 80).lingerUntil);
    t.clock += flowInfoThread::kLingerMs - 1;
    // One millisecond before lingerUntil, the flow stays. At lingerUntil itself, it and its NAT
    // entry go.
    t.table->flowInfoGCCheckFlows();
    EXPECT_EQ(1u, t.table->flowCount());
    t.clock += 1;
    t.table->flowInfoGCCheckFlows();
    EXPECT_EQ(0u, t.table->flowCount());
    EXPECT_EQ(0u, t.table->natCount());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "Releasing closed TCP Flow info : "));
}

// The same addresses and ports under TCP and UDP are two flows with two NAT ports; each port
// resolves to and releases only its own flow.
TEST(FlowInfo, SameTupleUnderTwoProtocolsStaysApart) {
    Table t;
    const FlowInfo tcp = t.add(TCP, 6000, 8080);
    const FlowInfo udp = t.add(UDP, 6000, 8080);
    // Two protocols give two records with two NAT ports, although the tuple is the same.
    ASSERT_NE(tcp.natPort, udp.natPort);
    EXPECT_EQ(UDP, t.table->get(udp.natPort).protocol);
    EXPECT_EQ(TCP, t.table->get(tcp.natPort).protocol);

    t.table->deleteFlow(udp.natPort);
    EXPECT_FALSE(t.table->flowExists(UDP, kSrc, 6000, kDst, 8080));
    EXPECT_TRUE(t.table->flowExists(TCP, kSrc, 6000, kDst, 8080));
    EXPECT_EQ(TCP, t.table->get(tcp.natPort).protocol);
    // Only the UDP port went to quarantine. The TCP port is neither quarantined nor back in the
    // pool.
    EXPECT_EQ(std::vector<uint16_t>{udp.natPort}, t.table->quarantinedPorts());
    const std::vector<uint16_t> pool = t.table->freePorts();
    EXPECT_EQ(0, std::count(pool.begin(), pool.end(), tcp.natPort));
    EXPECT_EQ(1u, t.table->natCount());
}

TEST(FlowInfo, FailedRandomBytesLeaveNothingBehind) {
    // A failure on call 1 hits the key, a failure on call 2 the IV.
    for (int failingCall : {1, 2}) {
        auto capture = LogCapture::install();
        int calls = 0;
        Table t("29100 29164", [&](unsigned char* buf, int n) {
            // A return of 0 is the failure. Any other call fills the buffer with 0xAB and returns
            // 1.
            if (++calls == failingCall) return 0;
            std::fill(buf, buf + n, 0xAB);
            return 1;
        });
        const std::vector<uint16_t> before = t.table->freePorts();
        const char* text =
            failingCall == 1 ? "Could not create symmetric Key for flow." : "Could not create symmetric IV for flow.";
        try {
            t.add(UDP, 7000, 53);
            ADD_FAILURE() << "no exception";
        } catch (const T::Exception& e) {
            EXPECT_STREQ(text, e.what());
        }
        EXPECT_EQ(0u, t.table->flowCount());
        EXPECT_EQ(0u, t.table->natCount());
        const std::vector<uint16_t> after = t.table->freePorts();
        ASSERT_EQ(before.size(), after.size());
        // The port taken from the front of the pool was returned to its back, so a failed creation
        // keeps the pool's size.
        EXPECT_EQ(before.front(), after.back());  // the port went to the back of the pool
        EXPECT_TRUE(hasText(capture->texts("flowInfo"), text));

        // From 10 on, ++calls never equals 1 or 2 again.
        calls = 10;  // key material works again
        EXPECT_FALSE(t.add(UDP, 7000, 53).isEmpty());
        EXPECT_EQ(1u, t.table->flowCount());
    }
}

TEST(FlowInfo, EmptyPoolAnswersTheEmptyFlow) {
    auto capture = LogCapture::install();
    // "29100 29102" gives two pool ports.
    Table t("29100 29102");
    const FlowInfo a = t.add(UDP, 1, 53);
    const FlowInfo b = t.add(UDP, 2, 53);
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_TRUE(t.table->freePorts().empty());
    EXPECT_TRUE(t.add(UDP, 3, 53).isEmpty());
    EXPECT_EQ(2u, t.table->flowCount());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "No free NAT port for flow : UDP"));
    // a's port goes to quarantine, and with the pool empty, the next flow takes it back from
    // there.
    t.table->deleteFlow(a.natPort);
    EXPECT_EQ(a.natPort, t.add(UDP, 3, 53).natPort);
}

// A UDP socket on loopback at port (0: any), with SO_REUSEPORT when shared; -1 when it cannot bind.
int boundSocket(uint16_t port, bool shared, uint16_t& bound);

// A UDP flow collected after its idle time: its port cannot be bound by another program (the
// gateway may still forward to it) until the quarantine has ended.
TEST(FlowInfo, ReleasedPortIsHeldThroughItsQuarantine) {
    Table t;
    const FlowInfo f = t.add(UDP, 5353, 4500);
    const int placeholder = t.table->get(f.natPort).udpSocket;
    ASSERT_TRUE(isOpen(placeholder));
    const int64_t releasedAt = 1000 + flowInfoThread::kIdleNonTcpMs;
    t.clock = releasedAt;
    t.table->flowInfoGCCheckFlows();
    ASSERT_EQ(0u, t.table->flowCount());

    uint16_t bound = 0;
    // At the release and one millisecond before the quarantine ends, no other socket can bind the
    // port, the placeholder stays open, and the pool lacks the port.
    for (int64_t at : {releasedAt, releasedAt + flowInfoThread::kPortQuarantineMs - 1}) {
        t.clock = at;
        t.table->flowInfoGCCheckFlows();
        EXPECT_EQ(-1, boundSocket(f.natPort, false, bound)) << at;
        EXPECT_TRUE(isOpen(placeholder)) << at;
        const std::vector<uint16_t> pool = t.table->freePorts();
        EXPECT_EQ(pool.end(), std::find(pool.begin(), pool.end(), f.natPort)) << at;
    }
    // At exactly kPortQuarantineMs, the socket is closed, the port goes to the back of the pool
    // and another socket can bind it.
    t.clock = releasedAt + flowInfoThread::kPortQuarantineMs;
    t.table->flowInfoGCCheckFlows();
    EXPECT_FALSE(isOpen(placeholder));
    EXPECT_EQ(f.natPort, t.table->freePorts().back());
    const int other = boundSocket(f.natPort, false, bound);
    EXPECT_GE(other, 0);
    if (other >= 0) close(other);
}

// With the pool empty a new flow takes the port released longest ago, with its socket, rather
// than being refused; the line that says so is limited as the hold failures are.
TEST(FlowInfo, EmptyPoolTakesBackTheOldestQuarantinedPort) {
    // With "29100 29103", the three pool ports go to a, b and c.
    auto capture = LogCapture::install();
    Table t("29100 29103");
    const FlowInfo a = t.add(UDP, 1, 53);
    const FlowInfo b = t.add(UDP, 2, 53);
    const FlowInfo c = t.add(TCP, 3, 80);
    const int aSocket = t.table->get(a.natPort).udpSocket;
    t.table->deleteFlow(b.natPort);
    t.clock += 10;
    t.table->deleteFlow(a.natPort);
    EXPECT_TRUE(t.table->freePorts().empty());
    // The quarantine lists ports in release order: b, then a ten milliseconds later.
    EXPECT_EQ((std::vector<uint16_t>{b.natPort, a.natPort}), t.table->quarantinedPorts());

    const FlowInfo d = t.add(UDP, 4, 53);
    EXPECT_EQ(b.natPort, d.natPort);
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "No free NAT port: taking back port " +
                                                        std::to_string(b.natPort) + " released 10 ms ago"));
    // The next take-back logs nothing. Its count appears once kHoldErrorPeriodMs has passed.
    const FlowInfo e = t.add(UDP, 5, 53);
    EXPECT_EQ(a.natPort, e.natPort);
    // The placeholder went with the port: it never stopped holding it.
    EXPECT_EQ(aSocket, t.table->get(e.natPort).udpSocket);
    EXPECT_TRUE(isOpen(aSocket));
    // Pool and quarantine are both empty, so the flow is refused.
    EXPECT_TRUE(t.add(UDP, 6, 53).isEmpty());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "No free NAT port for flow : UDP"));
    EXPECT_EQ(3u, t.table->flowCount());
    EXPECT_FALSE(c.isEmpty());

    size_t lines = 0;
    for (const auto& text : capture->texts("flowInfo"))
        if (text.find("taking back port") != std::string::npos) ++lines;
    EXPECT_EQ(1u, lines);
    t.table->deleteFlow(d.natPort);
    t.clock += flowInfoThread::kHoldErrorPeriodMs;
    t.add(UDP, 7, 53);
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "(1 more taken back, not logged)"));
}

// Returns the descriptor and the port it got, which is the kernel's choice when port is 0.
int boundSocket(uint16_t port, bool shared, uint16_t& bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    bound = ntohs(sa.sin_port);
    return fd;
}

// Another program holds one of the two pool ports: no flow ever uses it while it is held.
TEST(FlowInfo, PortHeldByAnotherProgramIsNeverUsed) {
    auto capture = LogCapture::install();
    // P is held by a socket of "another program"; P + 1 is kept for the table by a shared socket
    // (the table's own socket shares it), so no one else on the host takes it meanwhile.
    int foreign = -1, kept = -1;
    uint16_t held = 0;
    // Tries up to 50 kernel-chosen ports P until P + 1 can also be bound with SO_REUSEPORT. The
    // check held < 65534 keeps P + 2 a valid range end.
    for (int i = 0; i < 50 && kept < 0; ++i) {
        if (foreign >= 0) close(foreign);
        foreign = boundSocket(0, false, held);
        uint16_t next = 0;
        if (foreign >= 0 && held < 65534) kept = boundSocket(static_cast<uint16_t>(held + 1), true, next);
    }
    ASSERT_GE(kept, 0);
    // The range "P P+2" gives a pool of exactly P and P + 1.
    Table t(std::to_string(held) + " " + std::to_string(held + 2));

    const FlowInfo first = t.add(UDP, 1, 53);
    ASSERT_FALSE(first.isEmpty());
    // P is held by a socket without SO_REUSEPORT, so the first flow gets P + 1 however the pool
    // was shuffled. P stays in the pool.
    EXPECT_EQ(held + 1, first.natPort);
    const int placeholder = t.table->get(first.natPort).udpSocket;
    ASSERT_TRUE(isOpen(placeholder));
    EXPECT_EQ(std::vector<uint16_t>{held}, t.table->freePorts());

    // Only the held port is left: bounded attempts, then the flow is dropped with an ERROR line.
    EXPECT_TRUE(t.add(UDP, 2, 53).isEmpty());
    EXPECT_EQ(1u, t.table->flowCount());
    EXPECT_EQ(std::vector<uint16_t>{held}, t.table->freePorts());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "No NAT port could be held in 8 attempts, dropping flow : UDP"));

    // Once the other program lets go, the port serves a flow.
    close(foreign);
    // With the foreign socket closed, P can be held at last.
    const FlowInfo third = t.add(UDP, 3, 53);
    EXPECT_EQ(held, third.natPort);
    EXPECT_TRUE(isOpen(t.table->get(held).udpSocket));
    close(kept);
}

// Flows and quarantined ports may not take the descriptors the rest of the process needs: at the
// limit a new flow takes the oldest quarantined port with its socket, the pool stays as it is.
TEST(FlowInfo, FlowsAndQuarantineStayWithinTheDescriptorLimit) {
    auto capture = LogCapture::install();
    TempDir dir;
    std::ofstream(dir / "ip_local_port_range") << "29100 29164";
    FlowTableOptions options;
    options.portRangePath = dir / "ip_local_port_range";
    // A fixed clock never ends a quarantine, so only taking back can free a port.
    options.clock = [] { return int64_t{1000}; };
    // Leaves room for three sockets beyond the reserve, and the three flows below fill it.
    options.descriptorLimit = flowInfoThread::kDescriptorReserve + 3;
    flowInfoThread table(options);
    std::vector<FlowInfo> flows;
    for (uint16_t sport : {1, 2, 3}) flows.push_back(table.update(UDP, kSrc, sport, kDst, 53, kNat, false));
    const int aSocket = table.get(flows[0].natPort).udpSocket;
    // The deleted flow's socket stays open in quarantine, so the limit is still reached.
    table.deleteFlow(flows[0].natPort);
    const size_t pool = table.freePorts().size();

    // The fourth flow reuses a's port and socket, and the pool keeps its size.
    const FlowInfo d = table.update(UDP, kSrc, 4, kDst, 53, kNat, false);
    EXPECT_EQ(flows[0].natPort, d.natPort);
    EXPECT_EQ(aSocket, table.get(d.natPort).udpSocket);
    EXPECT_EQ(pool, table.freePorts().size());
    EXPECT_TRUE(table.quarantinedPorts().empty());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "Short of descriptors: taking back port"));
}

// Out of descriptors all the same (EMFILE): a quarantined socket serves the new flow.
TEST(FlowInfo, OutOfDescriptorsANewFlowTakesAQuarantinedSocket) {
    TempDir dir;
    std::ofstream(dir / "ip_local_port_range") << "29100 29164";
    int failWith = 0;
    FlowTableOptions options;
    options.portRangePath = dir / "ip_local_port_range";
    options.clock = [] { return int64_t{1000}; };
    // The hook answers a descriptor, or a negative errno while failWith is set.
    options.holdPort = [&failWith](const Ipv4Addr&, uint16_t port) {
        uint16_t bound = 0;
        return failWith != 0 ? -failWith : boundSocket(port, true, bound);
    };
    flowInfoThread table(options);
    const FlowInfo a = table.update(UDP, kSrc, 1, kDst, 53, kNat, false);
    const int aSocket = table.get(a.natPort).udpSocket;
    ASSERT_TRUE(isOpen(aSocket));
    table.deleteFlow(a.natPort);
    failWith = EMFILE;
    // With EMFILE, the new flow takes back a's quarantined port with its socket.
    const FlowInfo b = table.update(UDP, kSrc, 2, kDst, 53, kNat, false);
    EXPECT_EQ(a.natPort, b.natPort);
    EXPECT_EQ(aSocket, table.get(b.natPort).udpSocket);
    // Nothing left to take back: the flow is dropped.
    EXPECT_TRUE(table.update(UDP, kSrc, 3, kDst, 53, kNat, false).isEmpty());
}

// Failed placeholders (here: no descriptors left) drop the flow with a rate-limited ERROR line.
TEST(FlowInfo, FailedPlaceholderDropsTheFlow) {
    auto capture = LogCapture::install();
    int failWith = EMFILE;
    Table t;
    FlowTableOptions options;
    options.portRangePath = t.dir / "ip_local_port_range";
    options.clock = [&t] { return t.clock.load(); };
    // The hook answers 0 as a held port and -EMFILE otherwise. The table's own file is reused for
    // the range.
    options.holdPort = [&failWith](const Ipv4Addr&, uint16_t) { return failWith == 0 ? 0 : -failWith; };
    flowInfoThread table(options);
    const size_t pool = table.freePorts().size();
    // Three failures return each port to the pool, but only the first is logged within
    // kHoldErrorPeriodMs.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(table.update(TCP, kSrc, static_cast<uint16_t>(100 + i), kDst, 80, kNat, false).isEmpty());
    EXPECT_EQ(0u, table.flowCount());
    EXPECT_EQ(pool, table.freePorts().size());
    auto lines = [&] {
        size_t n = 0;
        for (const auto& text : capture->texts("flowInfo"))
            if (text.find("for a new flow, dropping it : Too many open files") != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(1u, lines());
    // Once the period has passed, the next failure logs again and reports the 2 failures since the
    // last line.
    t.clock += flowInfoThread::kHoldErrorPeriodMs;
    EXPECT_TRUE(table.update(TCP, kSrc, 200, kDst, 80, kNat, false).isEmpty());
    EXPECT_EQ(2u, lines());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "Too many open files (2 more failures not logged)"));
    failWith = 0;
    EXPECT_FALSE(table.update(TCP, kSrc, 200, kDst, 80, kNat, false).isEmpty());
}

TEST(FlowInfo, KeepaliveSelection) {
    Table t;
    const FlowInfo tcp = t.add(TCP, 100, 80);  // created at 1000
    const FlowInfo udp = t.add(UDP, 101, 53);
    // Neither an ICMP flow nor a dropped UDP flow is ever selected below.
    t.add(ICMP, 9, 9);
    t.add(UDP, 102, 53);
    t.table->dropFlow(UDP, kSrc, 102, kDst, 53);

    auto idled = [&](int64_t at) {
        t.clock = at;
        std::vector<FlowInfo> out;
        t.table->getIdled(out);
        std::set<uint16_t> ports;
        for (const auto& f : out) ports.insert(f.natPort);
        return ports;
    };
    // Keep-alives fall due 15000 ms after the last one. Selecting a flow moves its stamp to the
    // selection time, so 16001 finds nothing and the next one falls due at 31000.
    EXPECT_TRUE(idled(15999).empty());
    EXPECT_EQ((std::set<uint16_t>{tcp.natPort, udp.natPort}), idled(16000));
    EXPECT_TRUE(idled(16001).empty());
    EXPECT_TRUE(idled(30999).empty());
    EXPECT_EQ((std::set<uint16_t>{tcp.natPort, udp.natPort}), idled(31000));

    // Traffic defers the next keep-alive; the caller's vector is appended to, never cleared.
    t.clock = 40000;
    // A refreshing update at 40000 defers the TCP flow's keep-alive. At 50000, only UDP's 31000
    // stamp is at least 15000 ms old.
    t.table->update(TCP, kSrc, 100, kDst, 80, kNat, true);
    // One default element first, to show that getIdled appends after it.
    std::vector<FlowInfo> out(1);
    t.clock = 50000;
    t.table->getIdled(out);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(udp.natPort, out[1].natPort);
    // The copy holds the stamp as it was before this selection moved it.
    EXPECT_EQ(31000, out[1].lastKeepaliveTime);
}

TEST(FlowInfo, ResendSelection) {
    Table t;
    const FlowInfo udp = t.add(UDP, 200, 53);  // metadata sent at 1000
    EXPECT_EQ(1000, udp.metaSentTime);
    t.add(TCP, 201, 80);
    const FlowInfo icmp = t.add(ICMP, 5, 5);  // announced by a block of its own, as UDP
    EXPECT_EQ(1000, icmp.metaSentTime);
    const FlowInfo acked = t.add(UDP, 202, 53);
    t.table->ackFlow(UDP, kSrc, 202, kDst, 53);
    t.add(UDP, 203, 53);
    t.table->dropFlow(UDP, kSrc, 203, kDst, 53);
    t.add(ICMP, 6, 6);
    t.table->dropFlow(ICMP, kSrc, 6, kDst, 6);

    auto due = [&](int64_t at) {
        t.clock = at;
        std::vector<FlowInfo> out;
        t.table->getResend(out);
        return out;
    };
    // Metadata is re-sent 250 ms after it was sent. TCP, acknowledged and dropped flows are never
    // selected.
    EXPECT_TRUE(due(1249).empty());
    std::vector<FlowInfo> out = due(1250);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(icmp.natPort, out[0].natPort);  // ascending protocol number
    EXPECT_EQ(udp.natPort, out[1].natPort);
    EXPECT_EQ(1000, out[1].metaSentTime);
    EXPECT_FALSE(out[1].metaResent);  // the copy holds the state before this re-send
    EXPECT_TRUE(t.table->get(UDP, kSrc, 200, kDst, 53).metaResent);
    // The re-send at 1250 moved the next one to 1500.
    EXPECT_TRUE(due(1499).empty());
    EXPECT_EQ(2u, due(1500).size());
    t.table->ackFlow(UDP, kSrc, 200, kDst, 53);
    t.table->ackFlow(ICMP, kSrc, 5, kDst, 5);
    EXPECT_TRUE(due(5000).empty());
    (void)acked;
}

TEST(FlowInfo, FirstDatagramHandedOnOnlyWhenTheAcknowledgementFollowsAResend) {
    struct Case {
        u_char proto;
        bool resent;
    } cases[] = {{UDP, false}, {UDP, true}, {ICMP, false}, {ICMP, true}};
    for (const Case& c : cases) {
        Table t;
        const FlowInfo f = t.add(c.proto, 400, 400);
        const auto frame = std::make_shared<const std::vector<uint8_t>>(60, 0xAB);
        // Only a NAT port that has a flow can keep a datagram. natPort + 1 has none here.
        EXPECT_TRUE(t.table->keepFirstDatagram(f.natPort, frame));
        EXPECT_FALSE(t.table->keepFirstDatagram(static_cast<uint16_t>(f.natPort + 1), frame));
        // Selection at 1250 counts as a re-send of the flow's metadata.
        if (c.resent) {
            t.clock = 1250;
            std::vector<FlowInfo> out;
            t.table->getResend(out);
            ASSERT_EQ(1u, out.size());
        }
        std::shared_ptr<const std::vector<uint8_t>> again;
        // The kept datagram comes back with the acknowledgement only after a re-send. Either way
        // it is no longer stored on the flow.
        ASSERT_TRUE(t.table->ackFlow(c.proto, kSrc, 400, kDst, 400, again));
        EXPECT_EQ(c.resent ? frame : nullptr, again) << int(c.proto) << " resent " << c.resent;
        EXPECT_EQ(nullptr, t.table->get(c.proto, kSrc, 400, kDst, 400).firstDatagram);
        // Later acknowledgements (of further re-sent blocks) hand on nothing.
        std::shared_ptr<const std::vector<uint8_t>> later;
        ASSERT_TRUE(t.table->ackFlow(c.proto, kSrc, 400, kDst, 400, later));
        EXPECT_EQ(nullptr, later);
        // An acknowledged flow keeps no further datagram.
        EXPECT_FALSE(t.table->keepFirstDatagram(f.natPort, frame));  // acknowledged: nothing kept
    }
}

TEST(FlowInfo, CollectionThresholds) {
    struct Case {
        u_char proto;
        bool acked;
        bool dropped;
        int64_t idle;
        bool kept;
    } cases[] = {
        {UDP, false, false, 29999, true},   {UDP, false, false, 30000, false}, {ICMP, false, false, 29999, true},
        {ICMP, false, false, 30000, false}, {UDP, false, true, 30000, false},  {UDP, true, false, 30000, false},
        {TCP, false, false, 59999, true},   {TCP, false, false, 60000, false}, {TCP, true, false, 299999, true},
        {TCP, true, false, 300000, false},  {TCP, false, true, 59999, true},
    };
    for (const auto& c : cases) {
        Table t;
        const FlowInfo f = t.add(c.proto, 300, 300);
        if (c.acked) t.table->ackFlow(c.proto, kSrc, 300, kDst, 300);
        if (c.dropped) t.table->dropFlow(c.proto, kSrc, 300, kDst, 300);
        const int fd = t.table->get(f.natPort).udpSocket;
        t.clock = 1000 + c.idle;
        t.table->flowInfoGCCheckFlows();
        const std::string what = std::to_string(c.proto) + " idle " + std::to_string(c.idle);
        EXPECT_EQ(c.kept, t.table->flowExists(c.proto, kSrc, 300, kDst, 300)) << what;
        EXPECT_EQ(c.kept ? 1u : 0u, t.table->natCount()) << what;
        // A released flow's socket still holds its port, now quarantined.
        if (fd != 0) {
            EXPECT_TRUE(isOpen(fd)) << what;
        }
        EXPECT_EQ(c.kept ? std::vector<uint16_t>() : std::vector<uint16_t>{f.natPort}, t.table->quarantinedPorts())
            << what;
    }
}

TEST(FlowInfo, FlushReleasesEverything) {
    Table t;
    std::vector<int> fds;
    for (uint16_t i = 0; i < 5; ++i) {
        // Five flows alternate between UDP and TCP, each with a source port of its own.
        const FlowInfo f = t.add(i % 2 ? TCP : UDP, 1000 + i, 80);
        fds.push_back(t.table->get(f.natPort).udpSocket);
    }
    t.table->flushFlows();
    EXPECT_EQ(0u, t.table->flowCount());
    EXPECT_EQ(0u, t.table->natCount());
    // The ports are quarantined as on any release; the sockets close with the quarantine or the table.
    EXPECT_EQ(59u, t.table->freePorts().size());
    EXPECT_EQ(5u, t.table->quarantinedPorts().size());
    for (int fd : fds) EXPECT_TRUE(isOpen(fd));
    // Destroying the table closes the sockets of quarantined ports as well.
    t.table.reset();
    for (int fd : fds) EXPECT_FALSE(isOpen(fd));
}

TEST(FlowInfo, FirstPacket) {
    Table t;
    // A SYN (0x02) with no flow is a first packet. A bare ACK is not. A SYN|ACK is one even when
    // the flow exists.
    EXPECT_TRUE(t.table->firstPacket(frame(TCP, tcpHeader(1234, 80, 0x02))));
    EXPECT_FALSE(t.table->firstPacket(frame(TCP, tcpHeader(1234, 80, 0x10))));
    t.add(TCP, 1234, 80);
    EXPECT_TRUE(t.table->firstPacket(frame(TCP, tcpHeader(1234, 80, 0x12))));

    // UDP counts as first only while no flow has the tuple. ICMP does the same, keyed by the echo
    // id.
    EXPECT_TRUE(t.table->firstPacket(frame(UDP, udpHeader(5000, 53))));
    t.add(UDP, 5000, 53);
    EXPECT_FALSE(t.table->firstPacket(frame(UDP, udpHeader(5000, 53))));

    EXPECT_TRUE(t.table->firstPacket(frame(ICMP, icmpEcho(0x1234))));
    t.add(ICMP, 0x1234, 0x1234);
    EXPECT_FALSE(t.table->firstPacket(frame(ICMP, icmpEcho(0x1234))));

    // Protocol 47 is never a first packet, nor is a header cut short. A packet whose header starts
    // were never set and a null packet also count as no first packet.
    EXPECT_FALSE(t.table->firstPacket(frame(47, {0, 0, 0, 0})));
    // Cut short: no flags byte, no identifier.
    EXPECT_FALSE(t.table->firstPacket(frame(TCP, {0x04, 0xd2, 0, 80})));
    EXPECT_FALSE(t.table->firstPacket(frame(ICMP, {8, 0, 0, 0, 0x12})));
    EXPECT_FALSE(t.table->firstPacket(std::make_shared<Packet>(std::vector<uint8_t>(10, 0))));
    EXPECT_FALSE(t.table->firstPacket(nullptr));
}

TEST(FlowInfo, DefaultClockIsBoottime) {
    FlowTableOptions options;
    options.portRangePath = "/nonexistent";
    flowInfoThread table(options);
    // The stamp lies between flowClockMs before the update and CLOCK_BOOTTIME read after it, in
    // milliseconds.
    const int64_t before = flowClockMs();
    table.update(UDP, kSrc, 1, kDst, 53, kNat, false);
    const int64_t stamped = table.get(UDP, kSrc, 1, kDst, 53).lastPacketTime;
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TEST(FlowInfoThread, StartRunsAPassAndStopJoins) {
    auto capture = LogCapture::install();
    Table t;
    t.add(UDP, 1, 53);
    // 30000 ms idle, enough for the pass that start runs to collect the UDP flow.
    t.clock = 1000 + 30000;
    EXPECT_TRUE(t.table->start());
    // A second start while running throws rather than starting another thread.
    EXPECT_THROW(t.table->start(), Thread::Exception);
    t.table->stop();
    EXPECT_FALSE(t.table->running());
    EXPECT_FALSE(t.table->isRunning());
    EXPECT_EQ(0u, t.table->flowCount());  // the pass at start collected the idle flow
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "flowInfoThread::start"));

    // Restart after stop, and stop again.
    t.add(UDP, 2, 53);
    t.clock = t.clock + 30000;
    EXPECT_TRUE(t.table->start());
    t.table->stop();
    EXPECT_EQ(0u, t.table->flowCount());
    t.table->stop();  // a second stop is harmless
}

TEST(FlowInfoThread, CancelledTimerLogsAndStillCollects) {
    auto capture = LogCapture::install();
    Table t;
    t.add(UDP, 1, 53);
    t.clock = 1000 + 30000;
    // A cancelled timer still runs a collection pass, logging the cancellation first.
    t.table->flowInfoGCTimeoutCallback(asio::error::operation_aborted);
    EXPECT_EQ(0u, t.table->flowCount());
    EXPECT_TRUE(hasText(capture->texts("flowInfo"), "GC timer cancelled : "));
}

// Packet paths, timers and collection at once: the table stays consistent.
TEST(FlowInfoThread, ConcurrentUseKeepsTheInvariants) {
    auto capture = LogCapture::install(LL_ERROR);
    // "29200 29300" gives 100 pool ports, the total the invariants count.
    Table t("29200 29300");
    t.table->start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (uint16_t i = 0; i < 300; ++i) {
                // Each worker cycles TCP, UDP and ICMP at its own offset. Its 40 source ports are
                // the same as the other workers', so all three race on the same tuples.
                const u_char proto = (i + w) % 3 == 0 ? TCP : ((i + w) % 3 == 1 ? UDP : ICMP);
                const uint16_t port = uint16_t(1000 + (i % 40));
                const FlowInfo f = t.table->update(proto, kSrc, port, kDst, port, kNat, false);
                if (!f.isEmpty() && i % 2 == 0) t.table->get(f.natPort);
                if (i % 3 == 0) t.table->deleteFlow(proto, kSrc, port, kDst, port);
                if (i % 5 == 0 && !f.isEmpty()) t.table->deleteFlow(f.natPort);
                t.table->updateTCPState(proto, kSrc, port, kDst, port, TCP_REMOTE_FIN);
                if (proto == TCP && !f.isEmpty() && i % 4 == 1) {
                    // A complete close: the flow lingers and goes with a later sweep.
                    t.table->closeRemoteTcp(f.natPort, segment(500, 100, 0x11));
                    t.table->closeLocalTcp(kSrc, port, kDst, port, segment(100, 501, 0x11));
                    t.table->closeRemoteTcp(f.natPort, segment(501, 101, 0x10));
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            std::vector<FlowInfo> out;
            t.table->getResend(out);
            t.table->getIdled(out);
            // Each sweep moves the clock a second ahead, so flows idle out, lingers end and
            // quarantines expire while the workers run.
            t.clock += 1000;
            t.table->flowInfoGCCheckFlows();
        }
    });
    for (int w = 0; w < 3; ++w) threads[w].join();
    stop = true;
    threads.back().join();
    t.table->stop();

    const std::vector<uint16_t> pool = t.table->freePorts();
    std::set<uint16_t> unique(pool.begin(), pool.end());
    // No duplicate in the pool, and one NAT entry per flow.
    EXPECT_EQ(pool.size(), unique.size());
    EXPECT_EQ(t.table->flowCount(), t.table->natCount());
    const std::vector<uint16_t> quarantined = t.table->quarantinedPorts();
    unique.insert(quarantined.begin(), quarantined.end());
    // The pool and the quarantine share no port.
    EXPECT_EQ(pool.size() + quarantined.size(), unique.size());
    // Each of the 100 ports is in exactly one place: the pool, the quarantine or a flow.
    EXPECT_EQ(100u, pool.size() + quarantined.size() + t.table->natCount());
    // Flushing quarantines every port in use. One pass after the quarantine has ended returns all
    // 100 to the pool.
    t.table->flushFlows();
    t.clock += flowInfoThread::kPortQuarantineMs;
    t.table->flowInfoGCCheckFlows();
    EXPECT_EQ(100u, t.table->freePorts().size());
}

}  // namespace
