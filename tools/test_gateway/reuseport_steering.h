// Test gateway: steers each agent flow's datagrams to a chosen socket of the SO_REUSEPORT group
// (an eBPF program looks the NAT port up in a table the gateway fills); unlisted ports keep the
// kernel's hash.
#pragma once

#include <cstdint>
#include <string>

class ReuseportSteering {
public:
    ReuseportSteering() = default;
    ~ReuseportSteering();
    ReuseportSteering(const ReuseportSteering&) = delete;
    ReuseportSteering& operator=(const ReuseportSteering&) = delete;

    // Attaches the program to the group of socket fd (bound, SO_REUSEPORT). False with why set when
    // the kernel refuses: datagrams then go by hash.
    bool attach(int fd, std::string& why);
    bool active() const { return map_ >= 0; }
    // Datagrams from NAT port port go to the group's socket index (in bind order) from now on.
    bool steer(uint16_t port, unsigned index);
    // Port port goes by hash again.
    void release(uint16_t port);

private:
    bool set(uint16_t port, uint32_t value);
    int map_ = -1;
    int prog_ = -1;
};
