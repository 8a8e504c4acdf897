#include "products/travo/ipc/ipc.h"

#include <sys/time.h>

#include <cstring>
#include <mutex>
#include <new>

#include "utils/log.h"
#include "utils/posix/fd_selector.h"

static LogSource logger("IPC", nullptr);

namespace {

std::mutex defaultTimingMutex;
IpcTiming defaultTimingValue;

} // namespace

IPC::IPC(ISocket* s) : socket(s), timing(defaultTiming()) {}

IPC::~IPC() = default;

void IPC::setTiming(const IpcTiming& t) {
    std::lock_guard<Mutex> lock(connectionMutex);
    timing = t;
}

void IPC::setDefaultTiming(const IpcTiming& t) {
    std::lock_guard<std::mutex> lock(defaultTimingMutex);
    defaultTimingValue = t;
}

IpcTiming IPC::defaultTiming() {
    std::lock_guard<std::mutex> lock(defaultTimingMutex);
    return defaultTimingValue;
}

IpcTiming::Clock::time_point IPC::now() const {
    return timing.now ? timing.now() : IpcTiming::Clock::now();
}

IPC::Wait IPC::waitReady(Io io) const {
    FDFastSelect sel{};
    if (io == Io::Read)
        sel.reader = socket;
    else
        sel.writer = socket;
    sel.usePoll = true; // poll(): no limit on the descriptor number
    auto ms = timing.slice.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    sel.select(&tv);
    if (sel.error)
        return Wait::Error;
    bool ready = io == Io::Read ? sel.isReadReady() : sel.isWriteReady();
    return ready ? Wait::Ready : Wait::Idle;
}

size_t IPC::pushDataToVector(std::vector<uint8_t>& payload, const void* data, size_t n) {
    if (data == nullptr || n == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    payload.insert(payload.end(), p, p + n);
    return n;
}

size_t IPC::popDataFromVector(const std::vector<uint8_t>& payload, void* out, size_t n, size_t offset) {
    if (out == nullptr || n == 0)
        return 0;
    size_t remaining = offset < payload.size() ? payload.size() - offset : 0;
    size_t copied = remaining < n ? remaining : n;
    auto* dst = static_cast<uint8_t*>(out);
    if (copied > 0)
        std::memcpy(dst, payload.data() + offset, copied);
    if (copied < n)
        std::memset(dst + copied, 0, n - copied);
    return copied;
}

void IPC::sendMessage(int type) {
    std::lock_guard<Mutex> lock(connectionMutex);
    TLOG(logger, LL_DEBUG, "Sending message " << type);
    try {
        sendFrame(type, nullptr, 0);
    } catch (const ISocket::Exception& e) {
        T_THROW(IPC::Exception, "Socket error: %s", e.what());
    }
}

void IPC::sendMessage(int type, std::vector<uint8_t>& payload) {
    std::lock_guard<Mutex> lock(connectionMutex);
    TLOG(logger, LL_DEBUG, "IPC::sendMessage:  Sending message " << type);
    try {
        sendFrame(type, payload.data(), payload.size());
    } catch (const ISocket::Exception& e) {
        T_THROW(IPC::Exception, "Socket error: %s", e.what());
    } catch (const T::Exception&) {
        throw;
    } catch (const std::exception& e) {
        T_THROW(T::Exception, e);
    }
}

// One buffer per frame; loops until every byte is out or the peer stalls past the deadline.
void IPC::sendFrame(int type, const uint8_t* payload, size_t size) {
    // The receiver refuses a longer frame; it is not sent at all.
    if (size > static_cast<size_t>(MAX_PAYLOAD))
        T_THROW(IPC::Exception, "payload of %zu bytes exceeds %d bytes", size, MAX_PAYLOAD);
    std::vector<uint8_t> frame(HEADER_SIZE + size);
    uint32_t sig = SIGNATURE;
    int32_t t = type;
    int32_t len = static_cast<int32_t>(size);
    std::memcpy(frame.data(), &sig, 4);
    std::memcpy(frame.data() + 4, &t, 4);
    std::memcpy(frame.data() + 8, &len, 4);
    if (size > 0)
        std::memcpy(frame.data() + HEADER_SIZE, payload, size);

    size_t sent = 0;
    auto deadline = now() + timing.stall;
    while (sent < frame.size()) {
        bool progress = false;
        Wait w = waitReady(Io::Write);
        if (w == Wait::Ready) {
            int n = socket->send(frame.data() + sent, frame.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
                deadline = now() + timing.stall;
            }
        } else if (w == Wait::Error) {
            T_THROW(IPC::Exception, "Socket error: select error");
        }
        if (!progress && now() > deadline)
            T_THROW(IPC::Exception, "Socket error: timed out waiting for write select");
    }
}

IPC::ReadResult IPC::readExactly(uint8_t* buf, size_t n, bool allowClose, const char* truncatedText) {
    size_t got = 0;
    auto deadline = now() + timing.stall;
    while (got < n) {
        bool progress = false;
        Wait w = waitReady(Io::Read);
        if (w == Wait::Ready) {
            int r = socket->recv(buf + got, n - got);
            if (r == 0) {
                if (got == 0 && allowClose)
                    return ReadResult::ClosedClean;
                T_THROW(IPC::Exception, "%s", truncatedText);
            }
            if (r > 0) {
                got += static_cast<size_t>(r);
                progress = true;
                deadline = now() + timing.stall;
            }
        } else if (w == Wait::Error) {
            return ReadResult::WaitError;
        }
        if (!progress && now() > deadline)
            T_THROW(IPC::Exception, "Socket error: timed out waiting for read select");
    }
    return ReadResult::Done;
}

int IPC::receiveLocked(std::vector<uint8_t>& payload) {
    uint8_t header[HEADER_SIZE];
    ReadResult rr = readExactly(header, HEADER_SIZE, true, "truncated message header in receive messsage");
    if (rr != ReadResult::Done)
        return IPC_SOCKET_CLOSED;

    uint32_t sig;
    int32_t type;
    int32_t len;
    std::memcpy(&sig, header, 4);
    std::memcpy(&type, header + 4, 4);
    std::memcpy(&len, header + 8, 4);
    if (sig != SIGNATURE)
        T_THROW(IPC::Exception, "invalid signature in received message");
    if (len == 0) {
        payload.clear();
        return type;
    }
    // A negative or oversized length is a broken frame, never an allocation.
    if (len < 0 || len > MAX_PAYLOAD)
        T_THROW(IPC::Exception, "new allocation of %d bytes failed", len);

    std::vector<uint8_t> buf(static_cast<size_t>(len));
    rr = readExactly(buf.data(), buf.size(), false, "truncated data payload in receive messsage");
    if (rr != ReadResult::Done)
        return IPC_SOCKET_CLOSED;
    payload.insert(payload.end(), buf.begin(), buf.end());
    return type;
}

int IPC::receiveMessage(std::vector<uint8_t>& payload) {
    std::lock_guard<Mutex> lock(connectionMutex);
    try {
        return receiveLocked(payload);
    } catch (const IPC::Exception&) {
        return IPC_SOCKET_CLOSED;
    } catch (const ISocket::ClosedException&) {
        return IPC_SOCKET_CLOSED;
    } catch (const T::Exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        return IPC_SOCKET_CLOSED;
    } catch (const std::exception& e) {
        T_THROW(T::Exception, e);
    }
}
