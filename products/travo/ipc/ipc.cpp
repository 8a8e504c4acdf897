/*
 * Frames messages on a socket as a 12-byte header (signature, type, payload length) followed by
 * the payload. Any thread may send, one at a time under sendMutex, using non-blocking sends; one
 * reader thread receives without a lock. Both directions wait by polling in slices of
 * timing.slice, bounded by deadlines from timing: the send limit runs from the start of a frame,
 * the stall limit covers a whole received frame. A send that gives up after part of its frame has
 * left marks the stream broken, and every later send then fails at once. receiveMessage turns the
 * failures it catches into IPC_SOCKET_CLOSED.
 */
#include "products/travo/ipc/ipc.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "utils/log.h"

static LogSource logger("IPC", nullptr);

namespace {

// Process-wide default timing, copied by each new codec; the mutex guards it between
// setDefaultTiming and constructors on other threads.
std::mutex defaultTimingMutex;
IpcTiming defaultTimingValue;

} // namespace

// Timing is copied once here, so a later setDefaultTiming does not reach this codec.
IPC::IPC(ISocket* s) : socket(s), timing(defaultTiming()) {}

IPC::~IPC() = default;

void IPC::setTiming(const IpcTiming& t) {
    // sendMutex keeps a timing change out of a running sendFrame; the reader takes no lock, which
    // is why timing is set before the connection is used.
    std::lock_guard<Mutex> lock(sendMutex);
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

// An injected clock drives every deadline and every now() > deadline check.
IPC::TimePoint IPC::now() const { return timing.now ? timing.now() : IpcTiming::Clock::now(); }

// The poll lasts the time left, clamped to [0, slice]: with 700 ms left and a 2000 ms slice it
// polls 700 ms; with the deadline past it polls 0 ms, so the caller's deadline check comes at
// once. EINTR counts as Idle so the caller loops.
IPC::Wait IPC::waitReady(short events, TimePoint deadline) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    auto wait = std::clamp(left, std::chrono::milliseconds(0), timing.slice);
    pollfd p{socket->getFd(), events, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0)
        return errno == EINTR ? Wait::Idle : Wait::Error;
    if (r == 0)
        return Wait::Idle;
    if (p.revents & POLLNVAL)
        return Wait::Error;
    return Wait::Ready; // POLLERR / POLLHUP: the next socket call tells what happened
}

// Appends raw bytes in host order; a null pointer or zero length adds nothing and returns 0.
size_t IPC::pushDataToVector(std::vector<uint8_t>& payload, const void* data, size_t n) {
    if (data == nullptr || n == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    payload.insert(payload.end(), p, p + n);
    return n;
}

// Copies up to n bytes from offset and zero-fills the rest of out; returns the bytes really
// copied. With a 10-byte payload, offset 8 and n 4: copies 2, zeroes 2, returns 2.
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

// Holding sendMutex for the whole frame keeps frames from two threads from interleaving on the
// stream.
void IPC::sendMessage(int type) {
    std::lock_guard<Mutex> lock(sendMutex);
    TLOG(logger, LL_DEBUG, "Sending message " << type);
    try {
        sendFrame(type, nullptr, 0);
    } catch (const ISocket::Exception& e) {
        T_THROW(IPC::Exception, "Socket error: %s", e.what());
    }
}

// The payload is only read. T::Exception passes through unchanged; other standard exceptions, such
// as a failed allocation of the frame, are wrapped.
void IPC::sendMessage(int type, std::vector<uint8_t>& payload) {
    std::lock_guard<Mutex> lock(sendMutex);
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

// One buffer per frame, written without blocking. A peer whose buffers are full gets nothing;
// a frame that has begun gets at most timing.send to finish, or the stream is given up.
void IPC::sendFrame(int type, const uint8_t* payload, size_t size) {
    // The receiver refuses a longer frame; it is not sent at all.
    if (size > static_cast<size_t>(MAX_PAYLOAD))
        T_THROW(IPC::Exception, "payload of %zu bytes exceeds %d bytes", size, MAX_PAYLOAD);
    // After a partial frame the peer cannot find frame boundaries, so nothing more is written.
    if (broken.load())
        T_THROW(IPC::Exception, "Socket error: stream broken by an earlier send");
    // Header fields are copied in host byte order: signature at 0, type at 4, length at 8, payload
    // from HEADER_SIZE.
    std::vector<uint8_t> frame(HEADER_SIZE + size);
    uint32_t sig = SIGNATURE;
    int32_t t = type;
    int32_t len = static_cast<int32_t>(size);
    std::memcpy(frame.data(), &sig, 4);
    std::memcpy(frame.data() + 4, &t, 4);
    std::memcpy(frame.data() + 8, &len, 4);
    if (size > 0)
        std::memcpy(frame.data() + HEADER_SIZE, payload, size);

    const int fd = socket->getFd();
    size_t sent = 0;
    // The send limit starts with the frame.
    const TimePoint deadline = now() + timing.send;
    while (sent < frame.size()) {
        // MSG_DONTWAIT keeps this call non-blocking whatever the socket's mode; MSG_NOSIGNAL turns
        // a closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A zero return is treated as a closed peer.
        const int err = n < 0 ? errno : EPIPE;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (sent > 0)
                broken = true;
            T_THROW(ISocket::Exception, "Socket Send : %s", strerror(err));
        }
        // Nothing of this frame is out: the stream is whole, the peer is just not reading.
        if (sent == 0)
            T_THROW(IPC::Exception, "Socket error: timed out waiting for write select");
        // Waits up to one slice for room, then the loop tries the send again.
        Wait w = waitReady(POLLOUT, deadline);
        if (w == Wait::Error) {
            broken = true;
            T_THROW(IPC::Exception, "Socket error: select error");
        }
        // The frame is given up only when a wait ends without readiness after the deadline.
        if (w != Wait::Ready && now() > deadline) {
            broken = true;
            T_THROW(IPC::Exception, "Socket error: timed out waiting for write select");
        }
    }
}

// Loops wait, then recv, until n bytes are in. A retryable error or an idle wait falls through to
// the deadline check; a poll error returns WaitError, which the caller reports as closed.
IPC::ReadResult IPC::readExactly(uint8_t* buf, size_t n, bool allowClose, const char* truncatedText,
                                 TimePoint& deadline, bool& frameStarted) {
    const int fd = socket->getFd();
    size_t got = 0;
    while (got < n) {
        Wait w = waitReady(POLLIN, deadline);
        if (w == Wait::Ready) {
            ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
            // End of stream counts as a clean close only before any byte of a header; anywhere
            // else it is a truncated frame.
            if (r == 0) {
                if (got == 0 && allowClose)
                    return ReadResult::ClosedClean;
                T_THROW(IPC::Exception, "%s", truncatedText);
            }
            if (r > 0) {
                if (!frameStarted) {
                    // One deadline per frame, from its first byte; later bytes do not move it.
                    frameStarted = true;
                    deadline = now() + timing.stall;
                }
                got += static_cast<size_t>(r);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                T_THROW(ISocket::Exception, "Socket Recv");
        } else if (w == Wait::Error) {
            return ReadResult::WaitError;
        }
        if (now() > deadline)
            T_THROW(IPC::Exception, "Socket error: timed out waiting for read select");
    }
    return ReadResult::Done;
}

int IPC::receiveFrame(std::vector<uint8_t>& payload) {
    bool frameStarted = false;
    // If no byte comes within timing.stall, readExactly times out and receiveMessage reports the
    // connection closed.
    TimePoint deadline = now() + timing.stall; // until the first byte arrives
    uint8_t header[HEADER_SIZE];
    ReadResult rr = readExactly(header, HEADER_SIZE, true, "truncated message header in receive messsage", deadline,
                                frameStarted);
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
    // A zero-length frame clears the caller's vector, but a non-empty payload is appended to
    // whatever it already holds.
    if (len == 0) {
        payload.clear();
        return type;
    }
    // A negative or oversized length is a broken frame, never an allocation.
    if (len < 0 || len > MAX_PAYLOAD)
        T_THROW(IPC::Exception, "new allocation of %d bytes failed", len);

    // Read into a separate buffer, so a frame cut short leaves the caller's vector untouched.
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    rr = readExactly(buf.data(), buf.size(), false, "truncated data payload in receive messsage", deadline,
                     frameStarted);
    if (rr != ReadResult::Done)
        return IPC_SOCKET_CLOSED;
    payload.insert(payload.end(), buf.begin(), buf.end());
    return type;
}

// No lock: the connection's one reader runs this, while other threads may send.
int IPC::receiveMessage(std::vector<uint8_t>& payload) {
    // Timeouts, bad signatures, truncation, oversized lengths, closed sockets and failed
    // allocations all end as IPC_SOCKET_CLOSED, which the reader treats as the end of the
    // connection.
    try {
        return receiveFrame(payload);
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
