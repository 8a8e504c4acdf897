// The agent's control socket: a Unix stream socket (ours or systemd's) whose peers are checked
// with SO_PEERCRED, one thread per connection reading request frames, answers and status events.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/system/control_protocol.h"
#include "utils/log_rate_limit.h"

class ControlServer {
public:
    class Connection {
    public:
        ~Connection();
        // Sends one message as a frame; false when the peer is gone or the message too large.
        // Never waits on the peer: what the socket cannot take now waits in the connection's
        // outbox for its own thread. A peer that does not take a frame within the send wait
        // (kSendWaitMs), or lets kMaxOutbox bytes pile up, is closed.
        bool send(const Json::Value& message);
        static constexpr int kSendWaitMs = 500;
        static constexpr size_t kMaxOutbox = 16 * ControlProtocol::kMaxFrame;
        // The peer has closed its end (what it sent before may still be unread).
        bool peerClosed() const;
        void subscribe() { subscribed_.store(true); }
        bool subscribed() const { return subscribed_.load(); }
        const ucred& peer() const { return peer_; }

    private:
        friend class ControlServer;
        Connection(int fd, int wakeFd, const ucred& peer, uid_t placeUid, int sendWaitMs)
            : fd_(fd), wakeFd_(wakeFd), peer_(peer), placeUid_(placeUid), sendWaitMs_(sendWaitMs) {}
        // Writes what the outbox holds as far as the socket takes it; false when the peer is to
        // be closed (gone, or a frame waited longer than the send wait).
        bool flush();
        // The same with the write lock held, without the wait's check; false (and closed) when
        // the socket failed.
        bool writeOutLocked();
        // When the outbox's first frame must have left; 0 when the outbox is empty.
        int64_t sendDeadline();
        // Ends the connection; with the write lock held.
        void closeLocked();
        int fd_;
        int wakeFd_;  // eventfd: the outbox has something for the connection's thread
        ucred peer_;
        uid_t placeUid_;  // the uid its place is counted under
        int sendWaitMs_;
        std::mutex writeMutex_;
        // Guarded by writeMutex_: frames not yet taken by the peer, the bytes of the first
        // already written, and since when that frame has been the first.
        std::deque<std::vector<uint8_t>> outbox_;
        size_t outboxBytes_ = 0;
        size_t headSent_ = 0;
        int64_t headSince_ = 0;
        std::atomic<bool> subscribed_{false};
        std::atomic<bool> done_{false};
        std::atomic<bool> inFrame_{false};     // part of a frame has arrived
        std::atomic<int64_t> lastActive_{0};  // steady-clock ms of the last complete frame or the accept
        std::thread thread_;
    };

    // Called once per answer; may be called later and from any thread.
    using Reply = std::function<void(const Json::Value& answer)>;
    // Handles one valid request; must call reply exactly once.
    using RequestHandler = std::function<void(const Json::Value& request, const std::string& op, int64_t id,
                                              const std::shared_ptr<Connection>& connection, Reply reply)>;
    // Decides on a peer by its credentials; false refuses it, with the reason in `why`.
    using PeerPolicy = std::function<bool(const ucred& peer, std::string& why)>;

    // Places: one uid holds at most half; with every place taken a newcomer takes one from the
    // uid holding the most (see ipc_peer_places.h).
    static constexpr size_t kMaxConnections = 32;
    static constexpr size_t kMaxConnectionsPerUid = kMaxConnections / 2;
    // A frame that has begun must be complete within this time, however it trickles in; the time
    // the server does not read because answers wait for the peer does not count.
    static constexpr int kFrameTimeoutMs = 10000;
    // Refused peers are logged once in this time at most, and so are peers dropped to make room;
    // the next line written counts those left out.
    static constexpr int64_t kPeerLogPeriodMs = 1000;

    // Root or a member of the group "velmora".
    static PeerPolicy defaultPeerPolicy();

    explicit ControlServer(RequestHandler handler, PeerPolicy policy = defaultPeerPolicy());
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket at path (folder made 0755 when missing, a stale socket file replaced; one
    // that answers is left alone and the listen fails),
    // mode 0660 and group "velmora" when that group exists, and starts accepting.
    bool listen(const std::string& path, std::string& error);
    // The listening socket systemd handed over (LISTEN_PID is us, LISTEN_FDS >= 1), or -1.
    // The variables are cleared so children do not take it too.
    static int socketFromSystemd();
    // Starts accepting on a listening socket that the server then owns.
    bool adopt(int fd, std::string& error);
    // Closes the socket and every connection and joins their threads. Idempotent.
    void stop();

    // Told of each accepted connection and of its end (on the server's threads). Set before listening.
    using ConnectionObserver = std::function<void(const std::shared_ptr<Connection>& connection)>;
    void setConnectionObservers(ConnectionObserver opened, ConnectionObserver closed) {
        opened_ = std::move(opened);
        closed_ = std::move(closed);
    }

    // Shortens the frame deadline (tests).
    void setFrameTimeout(int milliseconds) { frameTimeoutMs_ = milliseconds; }
    // Changes the send wait of connections accepted from now on (tests).
    void setSendWait(int milliseconds) { sendWaitMs_ = milliseconds; }
    // The uid a connection's place is counted under; the default is the peer's own (tests tell
    // their connections apart by other means). Set before listening.
    using PeerIdentity = std::function<uid_t(int fd, const ucred& peer)>;
    void setPeerIdentity(PeerIdentity identity) { identity_ = std::move(identity); }
    // The millisecond clock that spaces the lines about refused and dropped peers (tests); the
    // default is the steady clock. Set before listening.
    void setLogClock(std::function<int64_t()> clock) { logClock_ = std::move(clock); }

    // Sends the event to every subscribed connection.
    void broadcastEvent(const Json::Value& event);
    size_t connectionCount() const;

private:
    void acceptLoop();
    // Finds a place for a newcomer of `uid`, closing the connection that gives way to it; false
    // when it is refused, with the reason in `why`.
    bool makeRoom(uid_t uid, std::string& why);
    void serve(std::shared_ptr<Connection> connection);
    // Answers every complete frame; false when the stream is broken (a bad length).
    bool serveFrames(const std::shared_ptr<Connection>& connection, ControlProtocol::FrameReader& reader);
    void reap(bool all);
    int64_t logNow() const;

    RequestHandler handler_;
    PeerPolicy policy_;
    ConnectionObserver opened_;
    ConnectionObserver closed_;
    PeerIdentity identity_;
    std::function<int64_t()> logClock_;
    LogRateLimit refusedLog_{kPeerLogPeriodMs};
    LogRateLimit droppedLog_{kPeerLogPeriodMs};
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string path_;
    std::atomic<bool> stopping_{false};
    int frameTimeoutMs_ = kFrameTimeoutMs;
    std::atomic<int> sendWaitMs_{Connection::kSendWaitMs};
    std::thread acceptThread_;
    mutable std::mutex connectionsMutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// A blocking client of the control socket (tests, tools, the application).
class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // With a local name the client end is first bound to that abstract address (tests).
    bool connect(const std::string& path, std::string& error, const std::string& localName = {});
    void close();
    bool sendRaw(const std::vector<uint8_t>& bytes);
    // Sends {"id":N,"op":op, ...params} and waits up to timeoutMs for the answer with that id;
    // events read meanwhile are kept for nextEvent. Null on time-out or a closed connection.
    Json::Value request(const std::string& op, const Json::Value& params = Json::Value(), int timeoutMs = 10000);
    // The next message (answer or event) within timeoutMs; null when none.
    Json::Value readMessage(int timeoutMs);
    // The next status event within timeoutMs; null when none.
    Json::Value nextEvent(int timeoutMs);
    // True when the server has closed the connection (checked within timeoutMs).
    bool closedByPeer(int timeoutMs);

private:
    int fd_ = -1;
    int64_t nextId_ = 1;
    ControlProtocol::FrameReader reader_;
    std::vector<Json::Value> events_;
};
