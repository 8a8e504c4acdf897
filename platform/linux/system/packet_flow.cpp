#include "platform/linux/system/packet_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("TunPacketFlow", nullptr);

size_t IPacketFlow::writePackets(const std::vector<std::vector<uint8_t>>& packets,
                                 const std::vector<int>& protocols) {
    size_t written = 0;
    for (size_t i = 0; i < packets.size() && i < protocols.size(); ++i) {
        if (writePacket(packets[i].data(), packets[i].size(), protocols[i])) ++written;
    }
    return written;
}

int packetFlowProtocolOf(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return 0;
    switch (data[0] >> 4) {
        case 4: return kPacketFlowProtocolIPv4;
        case 6: return kPacketFlowProtocolIPv6;
        default: return 0;
    }
}

TunPacketFlow::TunPacketFlow(const std::string& deviceName) : name_(deviceName) {
    if (deviceName.empty() || deviceName.size() >= IFNAMSIZ) {
        T_THROW(T::Exception, "TUN device name not usable: '%s'", deviceName.c_str());
    }
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        T_THROW(T::Exception, errno, "cannot open /dev/net/tun");
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, deviceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        T_THROW(T::Exception, err, "TUNSETIFF " + deviceName);
    }
    name_ = ifr.ifr_name;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        T_THROW(T::Exception, err, "eventfd");
    }
    reader_ = std::thread([this] { readerLoop(); });
    TLOG(logger, LL_INFO, "opened TUN device " << name_);
}

TunPacketFlow::~TunPacketFlow() { close(); }

int TunPacketFlow::ifindex() const { return static_cast<int>(if_nametoindex(name_.c_str())); }

void TunPacketFlow::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ && !reader_.joinable() && fd_ < 0) return;
        closing_ = true;
    }
    cond_.notify_all();
    wakeReader();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // closed from a completion: the loop ends after it
        } else {
            reader_.join();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        TLOG(logger, LL_INFO, "closed TUN device " << name_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

bool TunPacketFlow::readPackets(ReadCompletion completion) {
    if (!completion) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outstanding_ || closing_ || lost_.load()) return false;
        outstanding_ = true;
        cancelRequested_ = false;
        pending_ = std::move(completion);
    }
    cond_.notify_all();
    return true;
}

void TunPacketFlow::cancelPendingRead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!outstanding_) return;
        cancelRequested_ = true;
    }
    cond_.notify_all();
    wakeReader();
}

bool TunPacketFlow::writePacket(const uint8_t* data, size_t length, int protocol) {
    if (data == nullptr || length == 0 || length > kMaxPacket) return false;
    if (packetFlowProtocolOf(data, length) != protocol) return false;
    int fd = fd_;
    if (fd < 0 || lost_.load()) return false;
    ssize_t n = ::write(fd, data, length);
    if (n != static_cast<ssize_t>(length)) {
        TLOG(logger, LL_DEBUG, "TUN write of " << length << " bytes failed: " << getErrnoString(errno));
        return false;
    }
    return true;
}

void TunPacketFlow::wakeReader() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof(one));
        (void)r;
    }
}

void TunPacketFlow::drainWake() {
    uint64_t value = 0;
    ssize_t r = ::read(wakeFd_, &value, sizeof(value));
    (void)r;
}

TunPacketFlow::Wait TunPacketFlow::waitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) return errno == EINTR ? Wait::Woken : Wait::Failed;
    if (fds[1].revents & POLLIN) {
        drainWake();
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

bool TunPacketFlow::deviceGone() {
    // A TUN descriptor whose device was deleted answers EBADFD; it never comes back.
    ifreq ifr{};
    return ::ioctl(fd_, TUNGETIFF, &ifr) < 0 && errno == EBADFD;
}

void TunPacketFlow::readerLoop() {
    std::vector<uint8_t> buffer(kMaxPacket);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return outstanding_ || closing_; });
            if (!outstanding_ && closing_) return;
        }
        std::vector<std::vector<uint8_t>> packets;
        std::vector<int> protocols;
        int failures = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (cancelRequested_ || closing_) break;
            }
            Wait wait = waitReadable();
            if (wait == Wait::Failed) {
                if (deviceGone()) {
                    TLOG(logger, LL_ERROR, "TUN device " << name_ << " is gone");
                    lost_.store(true);
                    break;
                }
                if (++failures == 1) TLOG(logger, LL_ERROR, "TUN device " << name_ << " reports an error");
            }
            while (wait == Wait::Readable && packets.size() < kMaxBatch) {
                ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        if (++failures == 1) TLOG(logger, LL_ERROR, "TUN read failed: " << getErrnoString(errno));
                    }
                    break;
                }
                if (n == 0) break;
                packets.emplace_back(buffer.begin(), buffer.begin() + n);
                protocols.push_back(packetFlowProtocolOf(buffer.data(), static_cast<size_t>(n)));
            }
            if (!packets.empty()) break;
            if (failures > 0) {
                // A device that keeps failing must not turn the reader into a busy loop.
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return cancelRequested_ || closing_; });
            }
        }
        ReadCompletion completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completion = std::move(pending_);
            pending_ = nullptr;
            outstanding_ = false;
            cancelRequested_ = false;
        }
        std::function<void()> lostHandler;
        if (lost_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            lostHandler = std::move(lostHandler_);
            lostHandler_ = nullptr;
        }
        try {
            completion(packets, protocols);
            if (lostHandler) lostHandler();
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "packet flow read completion threw: " << e.what());
        } catch (...) {
            TLOG(logger, LL_ERROR, "packet flow read completion threw an unknown exception");
        }
    }
}
