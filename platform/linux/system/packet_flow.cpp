/*
 * Runs the batched packet flow over a Linux TUN device. The constructor opens one descriptor and
 * one eventfd per queue, sets the device's transmit queue length, then starts one reader thread
 * per queue. readPackets stores a completion in a queue under mutex_ and signals its condition
 * variable. The reader then polls the TUN descriptor and its eventfd, reads up to kMaxBatch
 * packets and calls the completion outside the lock. Writers pick a queue through a flow-key
 * steering table. close sets closing_, wakes and joins every reader, and only then closes the
 * descriptors.
 */
#include "platform/linux/system/packet_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("TunPacketFlow", nullptr);

// Packets and protocols are paired by index, and the loop stops at the shorter vector. A refused
// packet does not stop the loop, so the result is a count, not a position. Example: 3 packets, 2
// protocols, second refused gives 1.
size_t IPacketFlow::writePackets(const std::vector<std::vector<uint8_t>>& packets,
                                 const std::vector<int>& protocols) {
    size_t written = 0;
    for (size_t i = 0; i < packets.size() && i < protocols.size(); ++i) {
        if (writePacket(packets[i].data(), packets[i].size(), protocols[i])) ++written;
    }
    return written;
}

// The IP version is the high nibble of the first byte: 0x45 gives 4 (IPv4), 0x60 gives 6 (IPv6).
// Null, empty or any other version yields 0, which matches neither protocol constant.
int packetFlowProtocolOf(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return 0;
    switch (data[0] >> 4) {
        case 4: return kPacketFlowProtocolIPv4;
        case 6: return kPacketFlowProtocolIPv6;
        default: return 0;
    }
}

namespace {
// Flows given a queue before the steering table starts again.
constexpr size_t kMaxSteered = 65536;
}  // namespace

// Opens /dev/net/tun non-blocking and binds it with TUNSETIFF. It returns the descriptor or a
// negative errno, and `opened` tells the caller which step failed so its error text can differ. On
// success `name` is replaced by the kernel's name for the device. Copying at most IFNAMSIZ-1 bytes
// into the zeroed ifreq keeps the name terminated.
int TunPacketFlow::openQueue(int flags, std::string& name, bool& opened) {
    opened = false;
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    opened = true;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(flags);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        return -err;
    }
    name = ifr.ifr_name;
    return fd;
}

TunPacketFlow::TunPacketFlow(const std::string& deviceName, size_t queues) : name_(deviceName) {
    // A name of IFNAMSIZ bytes or more cannot fit ifr_name with its terminator, so it is refused
    // before anything opens.
    if (deviceName.empty() || deviceName.size() >= IFNAMSIZ) {
        T_THROW(T::Exception, "TUN device name not usable: '%s'", deviceName.c_str());
    }
    // Example: 0 becomes 1 and 40 becomes 16. IFF_MULTI_QUEUE is requested only when more than one
    // queue remains.
    queues = std::clamp<size_t>(queues, 1, kMaxQueues);
    const int single = IFF_TUN | IFF_NO_PI;
    int flags = queues > 1 ? single | IFF_MULTI_QUEUE : single;
    bool opened = false;
    // The first queue makes the device and never attaches to one that exists: its queues belong to
    // another program (a device without queues is gone), which a multi-queue open would join.
    int fd = openQueue(flags | IFF_TUN_EXCL, name_, opened);
    // EINVAL on a multi-queue request leads to a single-queue retry. Setting queues to 1 also
    // keeps the loop below from adding queues.
    if (fd == -EINVAL && queues > 1) {
        TLOG(logger, LL_NOTICE, "TUN device " << deviceName << " cannot have several queues here");
        queues = 1;
        flags = single;
        fd = openQueue(flags | IFF_TUN_EXCL, name_, opened);
    }
    // With IFF_TUN_EXCL, EBUSY means a device of that name already exists.
    if (fd == -EBUSY) {
        T_THROW(T::Exception, EBUSY, "TUN device " + deviceName + " exists already (held by another program)");
    }
    if (fd < 0) {
        T_THROW(T::Exception, -fd, opened ? "TUNSETIFF " + deviceName : std::string("cannot open /dev/net/tun"));
    }
    // The queue is stored even when eventfd fails, so closeDescriptors still closes its TUN
    // descriptor. The lambda only reports whether the eventfd opened.
    auto addQueue = [this](int queueFd) {
        auto q = std::make_unique<Queue>();
        q->fd = queueFd;
        q->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        queues_.push_back(std::move(q));
        return queues_.back()->wakeFd >= 0;
    };
    bool ok = addQueue(fd);
    // Read straight after addQueue so it still holds the eventfd error, if any.
    int err = errno;
    // Later queues open without IFF_TUN_EXCL so they attach to the device the first open created.
    // Any failure closes every descriptor opened so far before throwing; no reader thread exists
    // yet.
    while (ok && queues_.size() < queues) {
        fd = openQueue(flags, name_, opened);
        if (fd < 0) {
            closeDescriptors();
            T_THROW(T::Exception, -fd, "TUNSETIFF queue of " + deviceName);
        }
        ok = addQueue(fd);
        err = errno;
    }
    if (!ok) {
        closeDescriptors();
        T_THROW(T::Exception, err, "eventfd");
    }
    // A queue long enough that one fast stream does not lose packets while its reader catches up.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_qlen = kTxQueueLength;
    // Failing to set the length only logs; the device stays usable with whatever length it has.
    if (s < 0 || ::ioctl(s, SIOCSIFTXQLEN, &ifr) < 0) {
        TLOG(logger, LL_WARN, "cannot set the queue length of " << name_ << ": " << getErrnoString(errno));
    }
    if (s >= 0) ::close(s);
    // Readers start only once every queue is built. Each thread holds a raw Queue pointer, which
    // stays valid because each Queue is owned by its own unique_ptr.
    for (auto& q : queues_) {
        Queue* queue = q.get();
        queue->reader = std::thread([this, queue] { readerLoop(*queue); });
    }
    TLOG(logger, LL_INFO, "opened TUN device " << name_ << " with " << queues_.size() << " queue(s)");
}

TunPacketFlow::~TunPacketFlow() { close(); }

size_t TunPacketFlow::queuesForThisHost() {
    // hardware_concurrency may return 0 when unknown; the clamp turns that into 1 and caps larger
    // hosts at 8.
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// if_nametoindex gives 0 when no interface has this name.
int TunPacketFlow::ifindex() const { return static_cast<int>(if_nametoindex(name_.c_str())); }

// Each TUN descriptor is swapped to -1 atomically, so writePacket loading it sees -1 after the
// close, and a second call finds nothing to close. The log line appears only when a TUN descriptor
// was really closed.
void TunPacketFlow::closeDescriptors() {
    bool closed = false;
    for (auto& q : queues_) {
        int fd = q->fd.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
            closed = true;
        }
        if (q->wakeFd >= 0) {
            ::close(q->wakeFd);
            q->wakeFd = -1;
        }
    }
    if (closed) TLOG(logger, LL_INFO, "closed TUN device " << name_);
}

// closing_ is set under mutex_ so no reader can miss it between checking its predicate and
// waiting. The condition variable wakes readers waiting for a read; the eventfd wakes readers
// blocked in poll. Joining before closeDescriptors keeps a reader from using a descriptor number
// that is already closed.
void TunPacketFlow::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    for (auto& q : queues_) {
        q->cond.notify_all();
        wakeReader(*q);
    }
    for (auto& q : queues_) {
        if (!q->reader.joinable()) continue;
        // A thread cannot join itself. When close runs inside a completion on a reader thread,
        // that thread is detached instead, and its loop returns on seeing closing_.
        if (q->reader.get_id() == std::this_thread::get_id()) {
            q->reader.detach();  // closed from a completion: the loop ends after it
        } else {
            q->reader.join();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closeDescriptors();
}

bool TunPacketFlow::readPackets(size_t queue, ReadCompletion completion) {
    // Refused for an empty completion, an unknown queue, a read already outstanding, a closing
    // flow or a lost device.
    if (!completion || queue >= queues_.size()) return false;
    Queue& q = *queues_[queue];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (q.outstanding || closing_ || lost_.load()) return false;
        q.outstanding = true;
        // Cleared here so a cancel aimed at the previous read cannot end this one.
        q.cancelRequested = false;
        q.pending = std::move(completion);
    }
    q.cond.notify_all();
    return true;
}

// Only queues with a read outstanding are marked. Both wakeups are needed: the condition variable
// reaches a reader in its retry wait_for, and the eventfd reaches one blocked in poll. The reader
// then completes that read with an empty batch.
void TunPacketFlow::cancelPendingRead() {
    for (auto& q : queues_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!q->outstanding) continue;
            q->cancelRequested = true;
        }
        q->cond.notify_all();
        wakeReader(*q);
    }
}

// Only IPv4 packets of at least 20 bytes get a real key. Every other packet, IPv6 included, gets
// key 0, so all of them share one queue. Both addresses fill the 64 bits and the protocol byte is
// folded into the top byte. For TCP and UDP, the four port bytes after the header are multiplied
// by a constant and mixed in. Addresses stay in host byte order; the key only has to be stable.
uint64_t TunPacketFlow::flowKeyOf(const uint8_t* data, size_t length) {
    if (packetFlowProtocolOf(data, length) != kPacketFlowProtocolIPv4 || length < 20) return 0;
    uint64_t key = 0;
    uint32_t addresses[2];
    std::memcpy(addresses, data + 12, 8);
    key = (static_cast<uint64_t>(addresses[0]) << 32 | addresses[1]) ^ (static_cast<uint64_t>(data[9]) << 56);
    // IHL counts 32-bit words, so 0x45 gives 5*4 = 20 and the ports start at offset 20. A packet
    // too short for them keeps the address-only key.
    const size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    if ((data[9] == IPPROTO_TCP || data[9] == IPPROTO_UDP) && length >= ihl + 4) {
        uint32_t ports = 0;
        std::memcpy(&ports, data + ihl, 4);
        key ^= static_cast<uint64_t>(ports) * 0x9E3779B97F4A7C15ull;
    }
    return key;
}

TunPacketFlow::Queue& TunPacketFlow::writeQueue(const uint8_t* data, size_t length) {
    // A single queue needs neither the table nor its lock.
    if (queues_.size() == 1) return *queues_[0];
    // Example with 4 queues: the first four new keys get queues 0, 1, 2, 3 and the fifth gets 0
    // again. Once the table is cleared, a known flow is assigned afresh and may move to another
    // queue.
    const uint64_t key = flowKeyOf(data, length);
    std::lock_guard<std::mutex> lock(steerMutex_);
    auto it = steering_.find(key);
    if (it == steering_.end()) {
        // New flows take the queues in turn, so a few busy flows land on different readers.
        if (steering_.size() >= kMaxSteered) steering_.clear();
        it = steering_.emplace(key, nextQueue_++ % queues_.size()).first;
    }
    return *queues_[it->second];
}

bool TunPacketFlow::writePacket(const uint8_t* data, size_t length, int protocol) {
    // The descriptor is non-blocking, so a full device queue makes the write fail rather than
    // block the writing thread.
    if (data == nullptr || length == 0 || length > kMaxPacket) return false;
    if (packetFlowProtocolOf(data, length) != protocol) return false;
    if (queues_.empty() || lost_.load()) return false;
    int fd = writeQueue(data, length).fd;
    // -1 after close or a failed open: the write is refused.
    if (fd < 0) return false;
    ssize_t n = ::write(fd, data, length);
    if (n != static_cast<ssize_t>(length)) {
        TLOG(logger, LL_DEBUG, "TUN write of " << length << " bytes failed: " << getErrnoString(errno));
        return false;
    }
    return true;
}

// Adding to the eventfd counter makes it readable, which ends the reader's poll. The result of the
// write is not checked.
void TunPacketFlow::wakeReader(Queue& q) {
    if (q.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(q.wakeFd, &one, sizeof(one));
        (void)r;
    }
}

// Blocks with no timeout on both descriptors. The wake descriptor is checked first and drained
// with one read that resets its counter, so a cancel or close wins over pending data. EINTR counts
// as woken, so the caller simply rechecks its flags. Failed is reported only for error bits
// without POLLIN.
TunPacketFlow::Wait TunPacketFlow::waitReadable(Queue& q) {
    pollfd fds[2] = {{q.fd, POLLIN, 0}, {q.wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) return errno == EINTR ? Wait::Woken : Wait::Failed;
    if (fds[1].revents & POLLIN) {
        uint64_t value = 0;
        ssize_t n = ::read(q.wakeFd, &value, sizeof(value));
        (void)n;
        return Wait::Woken;
    }
    if (fds[0].revents & POLLIN) return Wait::Readable;
    // A device removed under us reports an error on every poll.
    return (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) ? Wait::Failed : Wait::Woken;
}

void TunPacketFlow::setLostHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    lostHandler_ = std::move(handler);
}

bool TunPacketFlow::deviceGone(Queue& q) {
    // A TUN descriptor whose device was deleted answers EBADFD; it never comes back.
    ifreq ifr{};
    return ::ioctl(q.fd, TUNGETIFF, &ifr) < 0 && errno == EBADFD;
}

// Each turn waits for a stored completion or closing_, fills one batch and calls the completion
// once; the batch is empty when the read was cancelled or the flow closed or was lost. The loop
// returns only when closing with no read outstanding, so a read started before close still gets
// its empty completion first.
void TunPacketFlow::readerLoop(Queue& q) {
    std::vector<uint8_t> buffer(kMaxPacket);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> protocols;
    // Packet buffers handed back by completions, reused for the next batches.
    std::vector<std::vector<uint8_t>> spare;
    bool queueBusy = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            q.cond.wait(lock, [&] { return q.outstanding || closing_; });
            if (!q.outstanding && closing_) return;
        }
        packets.clear();
        protocols.clear();
        // Reset each read, so each read logs only its first error.
        int failures = 0;
        // After a full batch the queue likely holds more: read before waiting.
        bool readFirst = queueBusy;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (q.cancelRequested || closing_) break;
            }
            if (lost_.load()) break;
            Wait wait = readFirst ? Wait::Readable : waitReadable(q);
            readFirst = false;
            if (wait == Wait::Failed) {
                // A failed poll is checked for a deleted device. lost_.exchange lets only the
                // first reader that notices log it, and the break ends the read empty.
                if (deviceGone(q)) {
                    if (!lost_.exchange(true)) TLOG(logger, LL_ERROR, "TUN device " << name_ << " is gone");
                    break;
                }
                if (++failures == 1) TLOG(logger, LL_ERROR, "TUN device " << name_ << " reports an error");
            }
            // Non-blocking reads continue until EAGAIN, end of data or kMaxBatch packets, so an
            // emptied queue ends the batch instead of blocking.
            while (wait == Wait::Readable && packets.size() < kMaxBatch) {
                ssize_t n = ::read(q.fd, buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        if (++failures == 1) TLOG(logger, LL_ERROR, "TUN read failed: " << getErrnoString(errno));
                    }
                    break;
                }
                if (n == 0) break;
                // A spare buffer keeps its capacity from an earlier batch, so assign can reuse its
                // storage.
                if (spare.empty()) {
                    packets.emplace_back(buffer.begin(), buffer.begin() + n);
                } else {
                    packets.push_back(std::move(spare.back()));
                    spare.pop_back();
                    packets.back().assign(buffer.begin(), buffer.begin() + n);
                }
                protocols.push_back(packetFlowProtocolOf(buffer.data(), static_cast<size_t>(n)));
            }
            // Exactly kMaxBatch packets means the loop stopped at the limit, not at an empty
            // queue, so the next read skips the poll.
            queueBusy = packets.size() == kMaxBatch;
            if (!packets.empty()) break;
            // Reached only with an empty batch, after an error or a wake that brought no data.
            if (failures > 0) {
                // A device that keeps failing must not turn the reader into a busy loop.
                std::unique_lock<std::mutex> lock(mutex_);
                q.cond.wait_for(lock, std::chrono::milliseconds(100),
                                [&] { return q.cancelRequested || closing_; });
            }
        }
        // The completion and, after a loss, the lost handler are taken under mutex_ but run after
        // it is released, so they may call readPackets or close. Clearing outstanding before the
        // call is what lets a completion start the next read of its queue. Moving lostHandler_ out
        // leaves null behind, so across all readers it runs once.
        ReadCompletion completion;
        std::function<void()> lostHandler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completion = std::move(q.pending);
            q.pending = nullptr;
            q.outstanding = false;
            q.cancelRequested = false;
            if (lost_.load()) {
                lostHandler = std::move(lostHandler_);
                lostHandler_ = nullptr;
            }
        }
        // Exceptions from the callbacks are logged and swallowed so the reader thread goes on
        // serving reads.
        try {
            completion(packets, protocols);
            if (lostHandler) lostHandler();
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "packet flow read completion threw: " << e.what());
        } catch (...) {
            TLOG(logger, LL_ERROR, "packet flow read completion threw an unknown exception");
        }
        for (auto& p : packets) {
            // Buffers with capacity are kept for later batches, at most kMaxBatch of them.
            if (p.capacity() != 0 && spare.size() < kMaxBatch) spare.push_back(std::move(p));
        }
    }
}
