// Frame codec of the local IPC link: a 12-byte header ("msel", type, length) and a payload,
// plus the helpers that build and take apart payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "utils/exception.h"
#include "utils/isocket.h"
#include "utils/posix/mutex.h"

// How long the codec waits; tests shorten the slice and drive the clock.
struct IpcTiming {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds slice{2000};  // one readiness wait
    std::chrono::milliseconds stall{10000}; // no progress for this long fails the transfer
    std::function<Clock::time_point()> now; // empty: the steady clock
};

class IPC {
public:
    T_EXCEPTION_CLASS(Exception);

    static constexpr int IPC_SOCKET_CLOSED = -98;
    static constexpr int NO_DATA_RECEIVED = -99;

    static constexpr uint32_t SIGNATURE = 0x6c65736d; // "msel" read as a little-endian word
    static constexpr size_t HEADER_SIZE = 12;
    // Payloads of this protocol are a few kilobytes; a larger announced length is a broken frame.
    static constexpr int32_t MAX_PAYLOAD = 64 * 1024;

    explicit IPC(ISocket* socket);
    virtual ~IPC();
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    void sendMessage(int type);
    void sendMessage(int type, std::vector<uint8_t>& payload);
    int receiveMessage(std::vector<uint8_t>& payload);

    static size_t pushDataToVector(std::vector<uint8_t>& payload, const void* data, size_t n);
    static size_t popDataFromVector(const std::vector<uint8_t>& payload, void* out, size_t n, size_t offset);

    void setTiming(const IpcTiming& timing);
    // Timing given to codecs created afterwards.
    static void setDefaultTiming(const IpcTiming& timing);
    static IpcTiming defaultTiming();

protected:
    ISocket* socket;
    Mutex connectionMutex;

private:
    enum class Io { Read, Write };
    enum class Wait { Ready, Idle, Error };

    IpcTiming::Clock::time_point now() const;
    Wait waitReady(Io io) const;
    void sendFrame(int type, const uint8_t* payload, size_t size);
    int receiveLocked(std::vector<uint8_t>& payload);
    // Reads exactly n bytes; false when the peer closed before the first byte and allowClose is set.
    enum class ReadResult { Done, ClosedClean, WaitError };
    ReadResult readExactly(uint8_t* buf, size_t n, bool allowClose, const char* truncatedText);

    IpcTiming timing;
};
