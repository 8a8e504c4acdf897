// An agent core for the data-path fuzz targets: no IPC server, interfaces that keep nothing,
// fixed addresses, a flow table on three NAT ports with fixed key material, and one TCP, one UDP
// and one ICMP flow ready for the gateway's datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway_class_object.h"
#include "products/travo/dns_bypass_relay.h"
#include "products/travo/flow_info.h"
#include "products/travo/inetwork_interface.h"
#include "products/travo/t_travo.h"
#include "utils/packet.h"
#include "tests/support/null_class_factory.h"

namespace fuzzcore {

// Accepts every write and keeps nothing.
class NullInterface : public INetworkInterface {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
    int write(std::shared_ptr<IPacket> packet) const override {
        return packet ? static_cast<int>(packet->getSize()) : 0;
    }
    bool isInterfaceRunning() const override { return true; }
    void registerPacketHandler(RawPacketHandler, void*) override {}
    void registerPacketHandler(PacketHandler, void*) override {}
};

// A public key made for this process: the blocks only have to be built, never unwrapped.
inline std::string makePublicKey() {
    std::string pem;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    if (key && bio && PEM_write_bio_PUBKEY(bio, key) == 1) {
        char* text = nullptr;
        const long n = BIO_get_mem_data(bio, &text);
        if (n > 0)
            pem.assign(text, static_cast<size_t>(n));
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

constexpr uint16_t kTcpPort = 51000, kUdpPort = 40000, kIcmpId = 0x1234;

struct Core {
    Core() {
        // Three NAT ports, so inputs find the flows' ports easily.
        char path[] = "/tmp/velmora-fuzz-ports-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            const char range[] = "50000 50003\n";
            ssize_t n = ::write(fd, range, sizeof(range) - 1);
            (void)n;
            ::close(fd);
        }
        std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
        core = std::make_unique<tTravo>(factory);
        FlowTableOptions options;
        options.portRangePath = path;
        options.randomBytes = [](unsigned char* buf, int n) {
            std::memset(buf, 0x42, static_cast<size_t>(n));
            return 1;
        };
        // The physical address is not the host's: ports are held without host sockets.
        options.holdPort = [](const Ipv4Addr&, uint16_t) { return 0; };
        core->flowThread = std::make_unique<flowInfoThread>(options);
        ::unlink(path);
        core->datapathProbe = [] {};
        // Bypassed DNS queries go nowhere.
        core->dnsBypassRelay = std::make_shared<DnsBypassRelay>([](std::shared_ptr<IPacket>) {},
                                                                [](uint32_t, uint16_t) { return -1; });
        KelvoConfig config = *core->getAgentConfig();
        config.kelvo_token = "fuzz-token";
        config.public_key = makePublicKey();
        config.kvsg_ip = "203.0.113.5";
        core->setAgentConfig(config);
        core->physicalAddress = Ipv4Addr("192.0.2.10");
        core->gatewayAddress = Ipv4Addr("203.0.113.5");
        core->gatewayPort = 4500;
        core->tunnelAddress = Ipv4Addr("172.86.175.254");
        core->authHost = "auth.example.com";
        core->rawInterface = std::make_shared<NullInterface>();
        core->tunInterface = std::make_shared<NullInterface>();
    }

    // Makes sure the three flows exist (a datagram may have closed one).
    void ensureFlows() {
        const Ipv4Addr app("172.86.175.254"), remote("198.51.100.7");
        flowInfoThread& t = *core->flowThread;
        t.update(IPPROTO_TCP, app, kTcpPort, remote, 80, core->physicalAddress, false);
        t.update(IPPROTO_UDP, app, kUdpPort, remote, 7000, core->physicalAddress, false);
        t.update(IPPROTO_ICMP, app, kIcmpId, remote, kIcmpId, core->physicalAddress, false);
    }

    std::unique_ptr<tTravo> core;
};

inline Core& instance() {
    static Core* c = new Core();
    return *c;
}

// data as an IPv4 packet behind a zero Ethernet header, in a 2048-byte buffer.
inline std::shared_ptr<IPacket> frameOf(const uint8_t* data, size_t size) {
    auto p = std::make_shared<Packet>(2048);
    const size_t n = size > 2048 - 14 ? 2048 - 14 : size;
    p->put(14 + n);
    uint8_t* f = p->getRawPacket();
    f[12] = 0x08;
    if (n > 0)
        std::memcpy(f + 14, data, n);
    p->setL2HeaderStart(f);
    p->setL3HeaderStart(f + 14);
    return p;
}

} // namespace fuzzcore
