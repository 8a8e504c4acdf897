// labels: tsan
// The data path inside a running core: the handlers the bring-up registered carry packets between
// the fake interfaces, and a raw write failure takes the machine through REPAIRING to a new raw
// interface.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "products/travo/t_travo.h"
#include "tests/support/frame_packet.h"
#include "tests/support/log_capture.h"
#include "tests/support/travo_harness.h"
#include "tools/gateway_codec/gateway_codec.h"

using namespace travotest;
using Words = std::vector<std::string>;

namespace {

uint32_t addr(const char* text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

std::vector<uint8_t> syn(uint16_t sport) {
    return GatewayCodec::buildIpv4Frame(addr("172.86.175.254"), addr("198.51.100.7"), IPPROTO_TCP,
                                        GatewayCodec::tcpSegment(sport, 443, 1, 0, 0x02, {}));
}

class DatapathMachineTest : public ::testing::Test {
protected:
    void SetUp() override { capture = LogCapture::install(LL_INFO); }
    void TearDown() override {
        h.reset();
        if (logCentral) {
            std::shared_ptr<ILogSink> sink = capture;
            logCentral->detach(sink);
        }
    }
    std::shared_ptr<LogCapture> capture;
    std::unique_ptr<TravoHarness> h = std::make_unique<TravoHarness>();
};

TEST_F(DatapathMachineTest, RegisteredHandlersCarryASynAndAWriteFailureRepairs) {
    h->activate();
    ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
    auto tun = h->platform->lastTun();
    auto raw = h->platform->lastRaw();
    ASSERT_TRUE(tun && raw);

    ASSERT_TRUE(tun->deliver(packetOf(syn(52000))));
    auto frames = raw->writes();
    ASSERT_EQ(frames.size(), 1u);
    GatewayCodec::Datagram d;
    std::string why;
    ASSERT_TRUE(GatewayCodec::parseDatagram(frames[0].data(), frames[0].size(), d, &why)) << why;
    EXPECT_EQ(d.srcAddr, addr("192.168.1.10"));
    EXPECT_EQ(d.dstAddr, addr("10.1.2.3"));
    EXPECT_EQ(d.dstPort, 4500);

    raw->setThrowOnWrite(true);
    ASSERT_TRUE(tun->deliver(packetOf(syn(52001))));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "4", "2", "3"}));
    EXPECT_EQ(h->trayWords(), Words({"connected", "repairing", "connected"}));
    ASSERT_EQ(h->platform->raws.size(), 2u);

    // The rebuilt raw interface carries the next flow.
    auto raw2 = h->platform->lastRaw();
    ASSERT_TRUE(h->platform->lastTun()->deliver(packetOf(syn(52002))));
    EXPECT_EQ(raw2->writes().size(), 1u);
}

} // namespace
