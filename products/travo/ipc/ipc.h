// Frame codec of the local IPC link: a 12-byte header ("msel", type, length) and a payload,
// plus the helpers that build and take apart payloads.
#pragma once

#include <atomic>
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
    std::chrono::milliseconds stall{10000}; // a frame must be in within this of its first byte
    std::chrono::milliseconds send{250};    // the rest of a frame begun on the stream must leave within this
    std::function<Clock::time_point()> now; // empty: the steady clock
};

// One reader thread per connection receives; any thread may send. Sends are serialised among
// themselves and never wait on the peer beyond IpcTiming::send; a receive takes no lock.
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

    // True once a send gave up with part of its frame on the stream: the peer can no longer
    // find the frames, so the connection is to be dropped. Later sends fail at once.
    bool streamBroken() const { return broken.load(); }

    static size_t pushDataToVector(std::vector<uint8_t>& payload, const void* data, size_t n);
    static size_t popDataFromVector(const std::vector<uint8_t>& payload, void* out, size_t n, size_t offset);

    // Set before the connection is used.
    void setTiming(const IpcTiming& timing);
    // Timing given to codecs created afterwards.
    static void setDefaultTiming(const IpcTiming& timing);
    static IpcTiming defaultTiming();

protected:
    ISocket* socket;
    Mutex sendMutex;

private:
    using TimePoint = IpcTiming::Clock::time_point;
    enum class Wait { Ready, Idle, Error };

    TimePoint now() const;
    // Waits for readiness (POLLIN or POLLOUT) for one slice, cut short at the deadline.
    Wait waitReady(short events, TimePoint deadline) const;
    void sendFrame(int type, const uint8_t* payload, size_t size);
    int receiveFrame(std::vector<uint8_t>& payload);
    enum class ReadResult { Done, ClosedClean, WaitError };
    // Reads exactly n bytes by `deadline`; the first byte of a frame (when `frameStarted` is
    // false) sets the deadline of the whole frame.
    ReadResult readExactly(uint8_t* buf, size_t n, bool allowClose, const char* truncatedText, TimePoint& deadline,
                           bool& frameStarted);

    IpcTiming timing;
    std::atomic<bool> broken{false};
};
