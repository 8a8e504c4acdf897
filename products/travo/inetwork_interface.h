// INetworkInterface: the packet interface of the agent core (tunnel side and physical side).
// Every packet that crosses it begins with a 14-byte Ethernet header followed by the IP packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/exception.h"
#include "utils/ip_addr.h"
#include "utils/packet.h"

class INetworkInterface {
public:
    // Thrown by the implementations' constructors ("Could not create interface!") and by the raw
    // interface's write ("raw write error").
    T_EXCEPTION_CLASS(Exception);

    // Receives one packet and the context given at registration. The packet is shared.
    typedef void (*PacketHandler)(std::shared_ptr<IPacket> packet, void* context);
    // Raw-pointer form; accepted and ignored by the implementations.
    typedef void (*RawPacketHandler)(IPacket* packet, void* context);
    // Told once when the interface fails for good (its device gone), on the interface's thread.
    typedef void (*FailureHandler)(void* context);
    // Told on the delivering thread before (begin true) and after each batch of packets.
    typedef void (*BatchHandler)(bool begin, void* context);

    virtual ~INetworkInterface() = default;

    // Starts the worker thread; false when it already runs.
    virtual bool start() = 0;
    // Stops and joins the worker thread; false when it was not running.
    virtual bool stop() = 0;
    // Sends one packet; the bytes accepted (header included), 0 when dropped.
    virtual int write(std::shared_ptr<IPacket> packet) const = 0;
    // Sends packets in order, as write() each would; the bytes accepted. Throws as write() does,
    // after the packets before the failed one have gone.
    virtual int writeBatch(const std::vector<std::shared_ptr<IPacket>>& packets) const {
        int bytes = 0;
        for (const auto& p : packets) bytes += write(p);
        return bytes;
    }
    virtual bool isInterfaceRunning() const = 0;
    virtual void registerPacketHandler(RawPacketHandler handler, void* context) = 0;
    // Replaces any earlier pair; register before start().
    virtual void registerPacketHandler(PacketHandler handler, void* context) = 0;
    // Replaces any earlier pair; register before start(). Interfaces that cannot fail so ignore it.
    virtual void registerFailureHandler(FailureHandler /*handler*/, void* /*context*/) {}
    // Replaces any earlier pair; register before start(). Interfaces without batches ignore it.
    virtual void registerBatchHandler(BatchHandler /*handler*/, void* /*context*/) {}

    virtual void defaultNoop() {}
    virtual int defaultZero() { return 0; }
    virtual int addRoute(const IpAddr& /*destination*/) const { return 0; }
    virtual int delRoute(const IpAddr& /*destination*/) const { return 0; }
    virtual std::string getName() const { return std::string(); }
    virtual uint64_t getRxBytes() const { return 0; }
    virtual uint64_t getTxBytes() const { return 0; }
    virtual uint64_t getRxPackets() const { return 0; }
    virtual uint64_t getTxPackets() const { return 0; }
    virtual uint32_t getMTUSize() const { return 0; }
    virtual void setMTUSize(unsigned int /*mtu*/) {}
};
