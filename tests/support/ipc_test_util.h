// Helpers for the local IPC tests: a connected loopback TCP pair, a clock that jumps on every
// reading, and a log sink that keeps every line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "products/travo/ipc/ipc.h"
#include "utils/log_dispatch.h"
#include "utils/log_init.h"
#include "utils/log_sink.h"
#include "utils/posix/tcp_socket.h"

namespace ipctest {

struct LoopbackPair {
    std::unique_ptr<TCPSocket> client;
    std::unique_ptr<TCPSocket> server;
};

// A listener on 127.0.0.1 with a system-picked port, one connection, and its accepted end.
inline LoopbackPair makeLoopbackPair() {
    TCPSocket listener;
    uint16_t port = 0;
    listener.bind(std::string("127.0.0.1"), port);
    listener.listen();
    LoopbackPair pair;
    pair.client = std::make_unique<TCPSocket>();
    pair.client->connect("127.0.0.1", port);
    ISocket* accepted = nullptr;
    while (accepted == nullptr)
        accepted = listener.accept();
    pair.server.reset(static_cast<TCPSocket*>(accepted));
    return pair;
}

inline uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Each reading of the clock is one step later than the one before, so a stall deadline
// passes after a fixed number of readiness slices, whatever the real time.
inline IpcTiming jumpingClock(std::chrono::milliseconds slice = std::chrono::milliseconds(5),
                              std::chrono::seconds step = std::chrono::seconds(1)) {
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    IpcTiming t;
    t.slice = slice;
    t.now = [ticks, step]() {
        return IpcTiming::Clock::time_point(step * ticks->fetch_add(1));
    };
    return t;
}

// A peer that writes `bytes` at once, then one more byte per `pace` (each well inside any frame
// deadline) until it is destroyed, its writes fail, or 8 s have passed.
class Trickle {
public:
    Trickle(int fd, const std::vector<uint8_t>& bytes, std::chrono::milliseconds pace) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        thread = std::thread([this, fd, pace] {
            const uint8_t one = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!stop && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(pace);
                if (::send(fd, &one, 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            running = false;
        });
    }
    ~Trickle() {
        stop = true;
        thread.join();
    }
    // Still trickling: whatever waited for it has not waited it out.
    std::atomic<bool> running{true};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

class CaptureSink : public ILogSink {
public:
    uint64_t getLogCount() override { return 0; }
    void setLogCount(uint64_t) override {}
    int getLogSinkIndex() override { return LOG_SINK_GELF; }
    void log(LogMessage* m) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(m->module + ": " + m->text);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Attaches a capture sink at `level` (DEBUG unless told) to the process-wide dispatcher.
inline std::shared_ptr<CaptureSink> captureLogs(LogLevel level = LL_DEBUG) {
    LogInit::Instance(false);
    auto sink = std::make_shared<CaptureSink>();
    std::shared_ptr<ILogSink> base = sink;
    logCentral->attach(base);
    logCentral->configure(base, level);
    return sink;
}

} // namespace ipctest
