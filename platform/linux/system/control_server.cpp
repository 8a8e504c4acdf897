/*
 * Runs the agent's side of the control socket, plus a blocking client for it. ControlServer binds
 * or adopts a Unix listening socket. One accept thread checks each peer's credentials against a
 * policy, makes room under the connection limits, then gives each admitted peer a Connection with
 * its own thread running serve. That thread reassembles frames, passes each valid request to the
 * handler with a Reply that sends back through the Connection, and writes queued answers when the
 * socket has room. A Connection's outbox is guarded by writeMutex_ and shared between any sending
 * thread and the serving thread, which an eventfd wakes; done_ marks the end, and reap joins
 * finished threads. ControlClient connects, sends framed requests with rising ids, and sets aside
 * events that arrive while it waits for an answer.
 */
#include "platform/linux/system/control_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "products/travo/ipc/ipc_peer_check.h"
#include "products/travo/ipc/ipc_peer_places.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/posix/accept_backoff.h"

static LogSource logger("ControlServer", nullptr);

namespace {

// The length test uses >= so the zero byte left by memset always ends sun_path; a path of exactly
// sizeof(sun_path) bytes is refused rather than stored unterminated.
bool makeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "control socket path too long or empty: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// Blocking write of the whole buffer, looping over partial sends and retrying on EINTR.
// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE. On false, part of the
// data may already have gone out.
bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Creates each ancestor in turn, then the folder itself, all with mode 0755, ignoring every mkdir
// result, including "already exists". For "/run/a/b" the search starts at index 1, past the
// leading slash, and creates "/run", then "/run/a", then "/run/a/b".
void makeFolders(const std::string& folder) {
    std::string partial;
    size_t pos = 0;
    while ((pos = folder.find('/', pos + 1)) != std::string::npos) {
        partial = folder.substr(0, pos);
        ::mkdir(partial.c_str(), 0755);
    }
    ::mkdir(folder.c_str(), 0755);
}

}  // namespace

// ---- Connection ----

ControlServer::Connection::~Connection() {
    // The serve lambda holds a reference, so the last one may be dropped on the connection's own
    // thread; joining itself would throw, so that case detaches instead.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ControlServer::Connection::peerClosed() const {
    // done_ covers a connection closed here or one dropped by makeRoom, even before its socket
    // reports a hang-up.
    if (done_.load()) return true;
    // Hang-up comes once both directions are shut; a peer that has only shut its writing still reads.
    pollfd pfd{fd_, 0, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) != 0;
}

bool ControlServer::Connection::send(const Json::Value& message) {
    // encodeFrame gives an empty vector when the compact text exceeds kMaxFrame. Only a message
    // with an int64 id gets a replacement error, so an oversized event is not sent and returns
    // false.
    std::vector<uint8_t> frame = ControlProtocol::encodeFrame(message);
    if (frame.empty()) {
        TLOG(logger, LL_ERROR, "control message too large to send");
        // An answer still reaches its request, as an error.
        if (!message.isMember("id") || !message["id"].isInt64()) return false;
        Json::Value info(Json::objectValue);
        info["reason"] = "answer too large";
        frame = ControlProtocol::encodeFrame(ControlProtocol::makeError(
            message["id"].asInt64(), ControlProtocol::kErrorDomain, ControlProtocol::kInternal, info));
    }
    // overflow means the unsent bytes plus this frame exceed kMaxOutbox, and the connection is
    // closed instead of queueing. wake means the first frame could not go out at once, so the
    // serving thread must be woken to wait for POLLOUT.
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        // Once closeLocked has run, nothing more is queued, and callers such as Reply get false.
        if (done_.load()) return false;
        overflow = outboxBytes_ + frame.size() > kMaxOutbox;
        if (overflow) {
            closeLocked();
        } else {
            const bool first = outbox_.empty();
            outboxBytes_ += frame.size();
            outbox_.push_back(std::move(frame));
            // A frame behind others waits for the connection's thread; a first one goes straight
            // to the socket while it has room, and only the rest waits.
            if (!first) return true;
            // headSince_ starts the head frame's clock. sendDeadline and flush close the
            // connection when the head stays unsent for longer than sendWaitMs_.
            headSent_ = 0;
            headSince_ = steadyClockMs();
            if (!writeOutLocked()) return false;
            wake = !outbox_.empty();
        }
    }
    if (overflow) {
        TLOG(logger, LL_WARN, "control peer pid " << peer_.pid << " does not read; closing");
        return false;
    }
    // The eventfd is written after the lock is released. It only makes serve's poll return, so
    // serve rereads sendDeadline and switches to POLLOUT.
    if (wake) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof(one));
        (void)r;
    }
    return true;
}

// The caller holds writeMutex_. Queued frames are discarded, and the two-way shutdown makes
// serve's poll or recv see the end, so its loop ends and closed_ runs.
void ControlServer::Connection::closeLocked() {
    // Its stream may now end inside a frame.
    done_.store(true);
    outbox_.clear();
    outboxBytes_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
}

// 0 means nothing is waiting. Otherwise it is the time by which the head frame must be fully sent:
// a head started at 10,000 ms with sendWaitMs_ of 5,000 gives 15,000.
int64_t ControlServer::Connection::sendDeadline() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return outbox_.empty() ? 0 : headSince_ + sendWaitMs_;
}

// Sends without blocking from headSent_ within the head frame and stops on EAGAIN, leaving the
// rest queued. outboxBytes_ drops with each byte sent, so the kMaxOutbox test counts only unsent
// bytes. Each finished frame restarts headSince_, so the deadline applies to each frame rather
// than to the whole queue. A zero-byte send or any other error closes the connection.
bool ControlServer::Connection::writeOutLocked() {
    while (!outbox_.empty()) {
        const std::vector<uint8_t>& head = outbox_.front();
        ssize_t n = ::send(fd_, head.data() + headSent_, head.size() - headSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            headSent_ += static_cast<size_t>(n);
            outboxBytes_ -= static_cast<size_t>(n);
            if (headSent_ == head.size()) {
                outbox_.pop_front();
                headSent_ = 0;
                headSince_ = steadyClockMs();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeLocked();
        return false;
    }
    return true;
}

// Used by serve when the socket may be writable or a send deadline has passed. It writes what it
// can, then closes the connection if the head frame is still unsent at its deadline. A false
// return ends serve's loop.
bool ControlServer::Connection::flush() {
    bool late = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (!writeOutLocked()) return false;
        late = !outbox_.empty() && steadyClockMs() >= headSince_ + sendWaitMs_;
        if (late) closeLocked();
    }
    if (late) TLOG(logger, LL_WARN, "control peer pid " << peer_.pid << " does not read; closing");
    return !late;
}

// ---- ControlServer ----

ControlServer::PeerPolicy ControlServer::defaultPeerPolicy() {
    // The text put in why is what acceptLoop logs when it refuses the peer.
    return [](const ucred& peer, std::string& why) {
        if (isIpcUidAllowed(peer.uid)) return true;
        why = "uid " + std::to_string(peer.uid) + " is neither root nor in the group velmora";
        return false;
    };
}

ControlServer::ControlServer(RequestHandler handler, PeerPolicy policy)
    : handler_(std::move(handler)), policy_(std::move(policy)) {}

ControlServer::~ControlServer() { stop(); }

// Socket activation: the inherited descriptors are used only when LISTEN_PID names this process,
// and only the first, fd 3, is returned; -1 means none. The variables are removed once the pid
// matches, even if the count then proves invalid, so child processes do not take the sockets as
// theirs. Close-on-exec keeps the listener out of programs this process starts.
int ControlServer::socketFromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    char* end = nullptr;
    long listenPid = std::strtol(pid, &end, 10);
    if (end == pid || *end != '\0' || listenPid != static_cast<long>(getpid())) return -1;
    long count = std::strtol(fds, &end, 10);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (end == fds || *end != '\0' || count < 1) return -1;
    constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
    int flags = ::fcntl(kFirstFd, F_GETFD);
    if (flags < 0) return -1;
    ::fcntl(kFirstFd, F_SETFD, flags | FD_CLOEXEC);
    return kFirstFd;
}

// The path is checked and any stale socket removed. Then bind runs under umask 0177, so the file
// starts as mode 0600. The group and mode 0660 are set next, and only after that does listen
// accept peers.
bool ControlServer::listen(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    if (!makeAddress(path, addr, error)) return false;
    size_t slash = path.rfind('/');
    // slash > 0 skips a socket directly under "/", whose folder needs no creating.
    if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        // Only a stale socket is replaced: one that answers belongs to a running agent.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // connect succeeds only if a process is listening on the file; a leftover socket with no
        // listener refuses, which marks it stale.
        bool answers = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (answers) {
            error = "another agent answers on " + path;
            return false;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + getErrnoString(errno);
        return false;
    }
    // Created without any access for others; opened up to the group below.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (rc < 0) {
        error = "bind " + path + ": " + getErrnoString(errno);
        ::close(fd);
        return false;
    }
    // getgrnam returns null for an unknown group. Then only the chmod applies, and a failed chown
    // is logged but not fatal.
    if (group* g = ::getgrnam("velmora")) {
        if (::chown(path.c_str(), 0, g->gr_gid) != 0) {
            TLOG(logger, LL_WARN, "cannot give " << path << " to the group velmora: " << getErrnoString(errno));
        }
    }
    ::chmod(path.c_str(), 0660);
    // If listen fails, the file bound above is removed, so no dead socket is left behind.
    if (::listen(fd, 16) < 0) {
        error = "listen: " + getErrnoString(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // path_ is set only on success, and stop unlinks that path when it closes the listener.
    path_ = path;
    return adopt(fd, error);
}

// Takes ownership of fd and closes it on any failure, including a second call while already
// listening. wakeFd_ lets stop interrupt the accept thread's poll, and stopping_ is cleared before
// the thread starts so its loop runs.
bool ControlServer::adopt(int fd, std::string& error) {
    if (listenFd_ >= 0) {
        error = "already listening";
        ::close(fd);
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error = "eventfd: " + getErrnoString(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    stopping_.store(false);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    TLOG(logger, LL_INFO, "control socket listening" << (path_.empty() ? std::string() : " on " + path_));
    return true;
}

void ControlServer::stop() {
    // A later call returns here once the accept thread has been joined.
    if (stopping_.exchange(true)) {
        if (!acceptThread_.joinable()) return;
    }
    // The order is: wake and join the accept thread so no connection is added, shut down every
    // connection so each serving thread leaves its loop, reap(true) to join them, then close the
    // listener and the eventfd.
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof(one));
        (void)r;
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto& c : connections_) ::shutdown(c->fd_, SHUT_RDWR);
    }
    reap(true);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

// Counts connections not yet done. Finished ones stay in the list, uncounted, until reap removes
// them.
size_t ControlServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    size_t n = 0;
    for (const auto& c : connections_) {
        if (!c->done_.load()) ++n;
    }
    return n;
}

// Targets are copied under connectionsMutex_ and sent to after it is released, so a slow or
// closing connection does not hold the list. The shared_ptr copies keep each Connection alive
// through its send.
void ControlServer::broadcastEvent(const Json::Value& event) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto& c : connections_) {
            if (c->subscribed() && !c->done_.load()) targets.push_back(c);
        }
    }
    for (auto& c : targets) c->send(event);
}

// Removes done connections, or all of them when all is true, under the lock, then joins their
// threads outside it. The thread-id check avoids joining the calling thread. A Connection is
// destroyed when the last shared_ptr to it is dropped.
void ControlServer::reap(bool all) {
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done_.load()) {
                finished.push_back(*it);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread_.joinable() && c->thread_.get_id() != std::this_thread::get_id()) c->thread_.join();
    }
}

// Snapshots each live connection as a PeerPlace of its counted uid, rank and last activity, and
// lets decidePeerPlace admit, refuse, or name one to evict. The victim is marked done and shut
// down before the lock is released, so a concurrent count no longer includes it. The new peer is
// admitted even though the victim's thread may still be running.
bool ControlServer::makeRoom(uid_t uid, std::string& why) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        std::vector<std::shared_ptr<Connection>> held;
        std::vector<PeerPlace> places;
        for (const auto& c : connections_) {
            if (c->done_.load()) continue;
            // Busy inside a frame gives way last, an idle subscriber (the application) before it.
            int rank = c->inFrame_.load() ? 2 : c->subscribed() ? 1 : 0;
            held.push_back(c);
            places.push_back({c->placeUid_, rank, c->lastActive_.load()});
        }
        PeerPlaceDecision d = decidePeerPlace(places, uid, {kMaxConnections, kMaxConnectionsPerUid, 2});
        why = d.why;
        if (d.verdict == PeerPlaceDecision::Admit) return true;
        if (d.verdict == PeerPlaceDecision::Refuse) return false;
        victim = held[d.victim];
        // Its thread sees the end of the stream and finishes the connection.
        victim->done_.store(true);
        ::shutdown(victim->fd_, SHUT_RDWR);
    }
    uint64_t held = 0;
    if (droppedLog_.admit(logNow(), held)) {
        TLOG(logger, LL_WARN, "control peer pid " << victim->peer_.pid << " uid " << victim->placeUid_
                                                    << " dropped to make room: " << why << heldBackNote(held, "drops"));
    }
    return true;
}

// logClock_, when set, replaces the steady clock for the rate limits of the refusal and drop logs.
int64_t ControlServer::logNow() const { return logClock_ ? logClock_() : steadyClockMs(); }

// poll uses a one-second timeout so reap(false) also runs while no peer arrives. Each accepted
// peer must pass credentials, policy, identity and room in that order, and failing any one closes
// it. A readable wakeFd_ means stop, and the loop returns without draining it.
void ControlServer::acceptLoop() {
    AcceptBackoff backoff;
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        reap(false);
        if (r < 0) {
            if (errno == EINTR) continue;
            TLOG(logger, LL_ERROR, "control socket poll: " << getErrnoString(errno));
            return;
        }
        if (stopping_.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // These errors are retried at once: an interrupted call, a listener with nothing
            // pending, or a peer that went away before accept.
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
            if (!AcceptBackoff::isShortage(err)) {
                TLOG(logger, LL_ERROR, "control socket accept: " << getErrnoString(err));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // The listener stays readable: pause (woken by stop), logging once per run.
            if (backoff.failed()) {
                TLOG(logger, LL_ERROR, "control socket accept: " << getErrnoString(err) << "; pausing accepts");
            }
            pollfd wake{wakeFd_, POLLIN, 0};
            if (::poll(&wake, 1, static_cast<int>(backoff.pause().count())) > 0) return;
            continue;
        }
        // A nonzero count means accepts had been failing until now, and the recovery is logged
        // once.
        if (uint64_t failures = backoff.succeeded()) {
            TLOG(logger, LL_NOTICE, "control socket accepts again after " << failures << " failed tries");
        }
        ucred peer{};
        socklen_t len = sizeof(peer);
        std::string why;
        // A peer may reconnect in a loop: its refusals share one line a second.
        uint64_t held = 0;
        // SO_PEERCRED gives the pid, uid and gid of the connecting process, which the policy
        // judges.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
            if (refusedLog_.admit(logNow(), held)) {
                TLOG(logger, LL_ERROR, "control peer without credentials refused" << heldBackNote(held, "refusals"));
            }
            ::close(fd);
            continue;
        }
        if (!policy_ || !policy_(peer, why)) {
            if (refusedLog_.admit(logNow(), held)) {
                TLOG(logger, LL_WARN,
                     "control peer pid " << peer.pid << " refused: " << why << heldBackNote(held, "refusals"));
            }
            ::close(fd);
            continue;
        }
        // When set, identity_ may count the peer under another uid for the limits; the policy
        // above still judged peer.uid.
        const uid_t placeUid = identity_ ? identity_(fd, peer) : peer.uid;
        if (!makeRoom(placeUid, why)) {
            if (refusedLog_.admit(logNow(), held)) {
                TLOG(logger, LL_WARN, "control peer pid " << peer.pid << " refused: too many connections (" << why
                                                            << ")" << heldBackNote(held, "refusals"));
            }
            ::close(fd);
            continue;
        }
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            TLOG(logger, LL_ERROR, "control peer pid " << peer.pid << " refused: eventfd: " << getErrnoString(errno));
            ::close(fd);
            continue;
        }
        // sendWaitMs_ is read once here, so a later change applies only to later connections.
        std::shared_ptr<Connection> connection(new Connection(fd, wake, peer, placeUid, sendWaitMs_.load()));
        connection->lastActive_.store(steadyClockMs());
        TLOG(logger, LL_INFO, "control peer pid " << peer.pid << " uid " << peer.uid << " connected");
        // opened_ runs before the connection is listed or its thread starts, so no request from it
        // can reach the handler first.
        if (opened_) opened_(connection);
        // thread_ is assigned under connectionsMutex_, so reap never takes the connection before
        // its thread has been set.
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections_.push_back(connection);
        connection->thread_ = std::thread([this, connection] { serve(connection); });
    }
}

// Handles, in order, each complete frame now buffered, and returns false only on BadLength. A
// request that fails parsing or validation gets a kBadRequest error carrying its id if
// validateRequest filled it, otherwise 0, and the loop goes on. Reply holds only a weak_ptr, so an
// answer the handler gives after the connection is gone is dropped. A handler exception becomes a
// kInternal error.
bool ControlServer::serveFrames(const std::shared_ptr<Connection>& connection, ControlProtocol::FrameReader& reader) {
    std::string text;
    ControlProtocol::FrameReader::Result result;
    while ((result = reader.next(text)) == ControlProtocol::FrameReader::Result::Frame) {
        connection->lastActive_.store(steadyClockMs());
        int64_t id = 0;
        std::string op;
        try {
            Json::Value request;
            std::string error;
            if (!ControlProtocol::parseMessage(text, request, error) ||
                !ControlProtocol::validateRequest(request, id, op, error)) {
                TLOG(logger, LL_WARN, "bad control request: " << error);
                Json::Value info(Json::objectValue);
                info["reason"] = error;
                connection->send(ControlProtocol::makeError(id, ControlProtocol::kErrorDomain,
                                                            ControlProtocol::kBadRequest, info));
                continue;
            }
            std::weak_ptr<Connection> weak = connection;
            Reply reply = [weak](const Json::Value& answer) {
                if (auto c = weak.lock()) c->send(answer);
            };
            handler_(request, op, id, connection, reply);
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "control request " << op << " failed: " << e.what());
            Json::Value info(Json::objectValue);
            info["reason"] = "internal error";
            connection->send(ControlProtocol::makeError(id, ControlProtocol::kErrorDomain,
                                                        ControlProtocol::kInternal, info));
        }
    }
    return result != ControlProtocol::FrameReader::Result::BadLength;
}

// While answers are queued, the loop polls only for POLLOUT and stops reading, so a peer that does
// not read cannot add requests; otherwise it polls for POLLIN. frameTimeoutMs_ limits how long a
// begun frame may take to arrive, and the limit pauses while answers wait.
void ControlServer::serve(std::shared_ptr<Connection> connection) {
    ControlProtocol::FrameReader reader;
    std::vector<uint8_t> buffer(16384);
    const int fd = connection->fd_;
    // When the frame now arriving began, moved on by the time its reading waited; 0 between frames.
    int64_t frameStart = 0;
    int64_t waitingSince = 0;  // since when answers waiting for the peer have held its requests back
    bool readShut = false;     // the peer sends no more requests but may still read
    for (;;) {
        // While answers wait for the peer, its next requests wait too, and so does the deadline of
        // the frame it has begun: the rest may already sit unread in the socket.
        const int64_t sendBy = connection->sendDeadline();
        if (sendBy != 0 && waitingSince == 0) {
            waitingSince = steadyClockMs();
        } else if (sendBy == 0 && waitingSince != 0) {
            // Example: a frame began at 1,000 and answers waited from 3,000 to 7,000, so
            // frameStart moves to 5,000. With a 10,000 timeout the deadline becomes 15,000 instead
            // of 11,000.
            if (frameStart != 0) frameStart += steadyClockMs() - waitingSince;
            waitingSince = 0;
        }
        int64_t wakeAt = frameStart != 0 && waitingSince == 0 ? frameStart + frameTimeoutMs_ : 0;
        if (sendBy != 0 && (wakeAt == 0 || sendBy < wakeAt)) wakeAt = sendBy;
        // wakeAt is the nearer of the two deadlines. 0 means neither applies, so poll waits
        // without a timeout, and a deadline already passed gives 0 ms.
        int timeout = wakeAt == 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wakeAt - steadyClockMs()));
        // After readShut, no events are requested, yet poll still reports POLLHUP and POLLERR,
        // which is all that state waits for.
        const short events = sendBy != 0 ? POLLOUT : readShut ? 0 : POLLIN;
        pollfd fds[2] = {{fd, events, 0},
                         {connection->wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd counter so the next poll blocks again; the wake only has
            // to restart the loop.
            uint64_t count = 0;
            ssize_t n = ::read(connection->wakeFd_, &count, sizeof(count));
            (void)n;
        }
        if (frameStart != 0 && waitingSince == 0 && steadyClockMs() >= frameStart + frameTimeoutMs_) {
            TLOG(logger, LL_WARN, "control peer stalled inside a frame; closing");
            break;
        }
        // A send from another thread may have left answers waiting during the poll.
        if (sendBy != 0 || connection->sendDeadline() != 0) {
            if (!connection->flush()) break;
            continue;
        }
        if (readShut) {
            // Only a hang-up ends it: the peer closed, or it was dropped, or the server stops.
            if (fds[0].revents & (POLLHUP | POLLERR)) break;
            continue;
        }
        if (fds[0].revents == 0) continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero read with nothing buffered is a clean half-close. With bytes buffered, the peer
        // ended inside a frame, and the n <= 0 test below closes the connection.
        if (n == 0 && reader.buffered() == 0) {
            // The peer has shut its writing side between frames: the answers still due reach it
            // until it closes.
            TLOG(logger, LL_DEBUG, "control peer pid " << connection->peer_.pid << " sends no more requests");
            readShut = true;
            continue;
        }
        if (n <= 0) break;
        // before + n > after means the reader consumed frames, so the remainder began in this
        // read. Example: 10 buffered, 50 read and 20 left gives 60 > 20, a new frame. With 10
        // buffered, 50 read and 60 left, nothing was consumed, and frameStart stays.
        const size_t before = reader.buffered();
        reader.append(buffer.data(), static_cast<size_t>(n));
        if (!serveFrames(connection, reader)) {
            TLOG(logger, LL_WARN, "control frame with a bad length; closing");
            break;
        }
        const size_t after = reader.buffered();
        // The deadline belongs to one frame: it starts with the frame's first byte and is not
        // moved by later reads of the same frame.
        if (after == 0) {
            frameStart = 0;
        } else if (frameStart == 0 || before + static_cast<size_t>(n) > after) {
            frameStart = steadyClockMs();  // a new frame began in this read
        }
        // makeRoom reads inFrame_ to decide which connection gives way last.
        connection->inFrame_.store(after > 0);
    }
    {
        // Every exit from the loop passes here, so done_ is set for reap and later sends fail.
        std::lock_guard<std::mutex> lock(connection->writeMutex_);
        connection->closeLocked();
    }
    TLOG(logger, LL_DEBUG, "control peer pid " << connection->peer_.pid << " gone");
    // closed_ runs on the connection's own thread.
    if (closed_) closed_(connection);
}

// ---- ControlClient ----

ControlClient::~ControlClient() { close(); }

bool ControlClient::connect(const std::string& path, std::string& error, const std::string& localName) {
    // Any earlier connection is closed first. The reader and queued events are reset only after
    // connecting succeeds.
    close();
    sockaddr_un addr{};
    if (!makeAddress(path, addr, error)) return false;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = "socket: " + getErrnoString(errno);
        return false;
    }
    // The client first binds to an abstract address: a zero byte, then the name, cut to
    // sizeof(sun_path) - 1 bytes. The address length counts only those bytes, so "cli" gives
    // offsetof(sun_path) + 4.
    if (!localName.empty()) {
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        size_t n = std::min(localName.size(), sizeof(local.sun_path) - 1);
        std::memcpy(local.sun_path + 1, localName.data(), n);  // abstract: leading zero byte
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0) {
            error = "bind " + localName + ": " + getErrnoString(errno);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        error = "connect " + path + ": " + getErrnoString(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    reader_ = ControlProtocol::FrameReader();
    events_.clear();
    return true;
}

void ControlClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool ControlClient::sendRaw(const std::vector<uint8_t>& bytes) {
    return fd_ >= 0 && writeAll(fd_, bytes.data(), bytes.size());
}

// Frames already buffered are returned before any wait, even with a timeout of 0. Frames that fail
// to parse are skipped. Null means timeout, poll error or end of stream, and end of stream or a
// recv error also closes the client.
Json::Value ControlClient::readMessage(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    for (;;) {
        if (reader_.next(text) == ControlProtocol::FrameReader::Result::Frame) {
            Json::Value v;
            std::string error;
            if (ControlProtocol::parseMessage(text, v, error)) return v;
            continue;
        }
        if (fd_ < 0) return Json::Value();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Json::Value();
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return Json::Value();
        }
        uint8_t buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            close();
            return Json::Value();
        }
        reader_.append(buffer, static_cast<size_t>(n));
    }
}

// Ids rise by one for each request, and params' own "id" and "op" are overwritten. While waiting,
// events go to events_ for nextEvent, and answers with other ids, such as a late answer to an
// earlier timed-out request, are discarded. Null means failure to send, timeout or close.
Json::Value ControlClient::request(const std::string& op, const Json::Value& params, int timeoutMs) {
    int64_t id = nextId_++;
    Json::Value request = params.isObject() ? params : Json::Value(Json::objectValue);
    request["id"] = Json::Int64(id);
    request["op"] = op;
    if (!sendRaw(ControlProtocol::encodeFrame(request))) return Json::Value();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Json::Value();
        Json::Value message = readMessage(static_cast<int>(left.count()));
        if (message.isNull()) return message;
        if (message.isMember("event")) {
            events_.push_back(message);
            continue;
        }
        if (message["id"].isIntegral() && message["id"].asInt64() == id) return message;
    }
}

// Events set aside by request come first, oldest first. Otherwise it reads until an event arrives,
// discarding any answers on the way.
Json::Value ControlClient::nextEvent(int timeoutMs) {
    if (!events_.empty()) {
        Json::Value e = events_.front();
        events_.erase(events_.begin());
        return e;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Json::Value();
        Json::Value message = readMessage(static_cast<int>(left.count()));
        if (message.isNull()) return message;
        if (message.isMember("event")) return message;
    }
}

// True once the stream ended or recv failed within timeoutMs. A message arriving first ends the
// wait with false, and that message is discarded.
bool ControlClient::closedByPeer(int timeoutMs) {
    Json::Value v = readMessage(timeoutMs);
    (void)v;
    return fd_ < 0;
}
