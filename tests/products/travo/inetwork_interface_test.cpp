// The network interface contract: the defaults an implementation inherits, the exception, and
// the test double that the data-path tests write through.
#include "products/travo/inetwork_interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_network_interface.h"

namespace {

// Implements only what the contract leaves without a default.
class MinimalInterface : public INetworkInterface {
public:
    // These six are the members the contract declares without a default; everything else the test
    // calls comes from INetworkInterface.
    bool start() override { return true; }
    bool stop() override { return true; }
    int write(std::shared_ptr<IPacket>) const override { return 0; }
    bool isInterfaceRunning() const override { return false; }
    void registerPacketHandler(RawPacketHandler, void*) override {}
    void registerPacketHandler(PacketHandler, void*) override {}
};

std::shared_ptr<IPacket> packetOf(size_t size) {
    std::vector<uint8_t> bytes(size);
    // Byte i holds i truncated to 8 bits, so byte 59 of a 60-byte packet is 59.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    return std::make_shared<Packet>(bytes);
}

struct Received {
    std::vector<std::shared_ptr<IPacket>> packets;
    // Appends packets in arrival order, sharing ownership rather than copying bytes.
    static void handler(std::shared_ptr<IPacket> packet, void* context) {
        static_cast<Received*>(context)->packets.push_back(std::move(packet));
    }
};

TEST(INetworkInterface, DefaultsChangeNothing) {
    std::shared_ptr<INetworkInterface> iface = std::make_shared<MinimalInterface>();
    iface->defaultNoop();
    EXPECT_EQ(0, iface->defaultZero());
    EXPECT_EQ(0, iface->addRoute(Ipv4Addr("10.0.0.0/8")));
    EXPECT_EQ(0, iface->delRoute(Ipv4Addr("10.0.0.0/8")));
    EXPECT_EQ("", iface->getName());
    EXPECT_EQ(0u, iface->getRxBytes());
    EXPECT_EQ(0u, iface->getTxBytes());
    EXPECT_EQ(0u, iface->getRxPackets());
    EXPECT_EQ(0u, iface->getTxPackets());
    // The default setter stores nothing, so the MTU still reads 0.
    iface->setMTUSize(1400);
    EXPECT_EQ(0u, iface->getMTUSize());
}

TEST(INetworkInterface, ExceptionIsATypedCoreException) {
    try {
        T_THROW(INetworkInterface::Exception, "Could not create interface!");
    } catch (const T::Exception& e) {
        EXPECT_STREQ("Could not create interface!", e.what());
        // getType reports the qualified name of the type thrown through T_THROW.
        EXPECT_EQ("INetworkInterface::Exception", e.getType());
    }
}

TEST(FakeNetworkInterface, RecordsWritesAndCountsThem) {
    FakeNetworkInterface fake("raw", 1500);
    // A no-op deleter, because the fake lives on the stack and must not be deleted through the
    // shared pointer.
    std::shared_ptr<INetworkInterface> iface(&fake, [](INetworkInterface*) {});
    EXPECT_EQ(60, iface->write(packetOf(60)));
    EXPECT_EQ(14, iface->write(packetOf(14)));
    ASSERT_EQ(2u, fake.writes().size());
    EXPECT_EQ(60u, fake.writes()[0].size());
    EXPECT_EQ(59, fake.writes()[0][59]);
    // write returns the byte count, and the counters sum successful writes: 60 + 14 = 74 bytes
    // over 2 packets.
    EXPECT_EQ(74u, iface->getTxBytes());
    EXPECT_EQ(2u, iface->getTxPackets());

    fake.setRefuseWrites(true);
    // A refused write returns 0 and is not recorded, but it still counts as an attempt, making 3.
    EXPECT_EQ(0, iface->write(packetOf(60)));
    EXPECT_EQ(2u, fake.writes().size());
    EXPECT_EQ(3u, fake.writeAttempts());
}

TEST(FakeNetworkInterface, CanBeToldToThrow) {
    FakeNetworkInterface fake;
    fake.setThrowOnWrite(true);
    try {
        fake.write(packetOf(60));
        ADD_FAILURE() << "no exception";
    } catch (const INetworkInterface::Exception& e) {
        EXPECT_STREQ("raw write error", e.what());
    }
    // A write that throws records nothing; after the flag is cleared, writes go through again.
    EXPECT_TRUE(fake.writes().empty());
    fake.setThrowOnWrite(false);
    EXPECT_EQ(60, fake.write(packetOf(60)));
}

TEST(FakeNetworkInterface, DeliversToTheSharedFormHandlerOnly) {
    FakeNetworkInterface fake;
    Received received;
    // Without a handler, deliver returns false but still counts the packet.
    EXPECT_FALSE(fake.deliver(packetOf(40)));  // counted and discarded
    // Registering the raw form, even with a null pointer, is counted, but delivery still finds no
    // handler.
    fake.registerPacketHandler(static_cast<INetworkInterface::RawPacketHandler>(nullptr), &received);
    EXPECT_FALSE(fake.deliver(packetOf(40)));
    EXPECT_EQ(1, fake.rawRegistrations());

    fake.registerPacketHandler(&Received::handler, &received);
    auto packet = packetOf(50);
    EXPECT_TRUE(fake.deliver(packet));
    ASSERT_EQ(1u, received.packets.size());
    EXPECT_EQ(packet, received.packets[0]);
    // Every delivery is counted, discarded ones included: three packets, 40 + 40 + 50 = 130 bytes.
    EXPECT_EQ(3u, fake.getRxPackets());
    EXPECT_EQ(130u, fake.getRxBytes());
}

TEST(FakeNetworkInterface, StartAndStopTwice) {
    FakeNetworkInterface fake("Skyvane Exchange Client", 0);
    EXPECT_TRUE(fake.start());
    // A second start or stop returns false, and starts() counts only the one that succeeded.
    EXPECT_FALSE(fake.start());
    EXPECT_TRUE(fake.isInterfaceRunning());
    EXPECT_TRUE(fake.stop());
    EXPECT_FALSE(fake.stop());
    EXPECT_FALSE(fake.isInterfaceRunning());
    EXPECT_EQ(1, fake.starts());
    EXPECT_EQ("Skyvane Exchange Client", fake.getName());
    fake.setMTUSize(1400);
    EXPECT_EQ(1400u, fake.getMTUSize());
    // Argument order is rx bytes, rx packets, tx bytes, tx packets, as the getters below confirm.
    fake.setCounters(1, 2, 3, 4);
    EXPECT_EQ(1u, fake.getRxBytes());
    EXPECT_EQ(2u, fake.getRxPackets());
    EXPECT_EQ(3u, fake.getTxBytes());
    EXPECT_EQ(4u, fake.getTxPackets());
}

}  // namespace
