// Relays the DNS queries for the authorisation host that bypass the flows: each query leaves by
// the physical interface from a socket of the agent's own, and the answer is written back into
// the tunnel as a UDP packet from the resolver to the program that asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/packet.h"

class DnsBypassRelay {
public:
    // Receives each answer as an IPv4 UDP packet behind a zero Ethernet header.
    typedef std::function<void(std::shared_ptr<IPacket>)> AnswerSink;
    // A UDP socket connected to the resolver (network-order address, host-order port) by which a
    // query leaves; -1 when none can be opened.
    typedef std::function<int(uint32_t serverAddr, uint16_t serverPort)> SocketOpener;

    static constexpr size_t kMaxPending = 64;
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};
    static constexpr size_t kMaxAnswer = 4096;

    DnsBypassRelay(AnswerSink sink, SocketOpener opener);
    // Stops the answer thread and closes every socket.
    ~DnsBypassRelay();
    DnsBypassRelay(const DnsBypassRelay&) = delete;
    DnsBypassRelay& operator=(const DnsBypassRelay&) = delete;

    // Sends query (the UDP payload) to the resolver; its answer goes to clientAddr:clientPort.
    // False when it could not be sent. With kMaxPending queries waiting, the oldest is given up.
    bool relay(const uint8_t* query, size_t len, uint32_t clientAddr, uint16_t clientPort, uint32_t serverAddr,
               uint16_t serverPort);
    size_t pendingCount();

    // A socket that leaves by the named interface (whatever the tunnel's routes say) from
    // localAddr, connected to the resolver; -1 on failure (logged).
    static int openPhysicalSocket(const std::string& ifName, uint32_t localAddr, uint32_t serverAddr,
                                  uint16_t serverPort);
    // The answer as the tunnel expects it: checksums computed.
    static std::shared_ptr<IPacket> answerPacket(const uint8_t* answer, size_t len, uint32_t serverAddr,
                                                 uint16_t serverPort, uint32_t clientAddr, uint16_t clientPort);

private:
    struct Query {
        int fd = -1;
        uint32_t clientAddr = 0;
        uint16_t clientPort = 0;
        uint32_t serverAddr = 0;
        uint16_t serverPort = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    void loop();
    void wake();

    AnswerSink m_sink;
    SocketOpener m_opener;
    std::mutex m_lock;
    std::vector<Query> m_pending;
    bool m_stop = false;
    int m_wakeFd = -1;
    std::thread m_thread;
};
