// labels: tsan
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/system/control_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_new_descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ControlProtocol;

// A client end bound to the abstract name "uid-N-..." counts as uid N; any other as its own uid.
uid_t uidByLocalName(int fd, const ucred& peer) {
    sockaddr_un a{};
    socklen_t len = sizeof(a);
    const socklen_t base = offsetof(sockaddr_un, sun_path) + 1;
    unsigned uid = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len > base && a.sun_path[0] == '\0' &&
        std::sscanf(std::string(a.sun_path + 1, len - base).c_str(), "uid-%u-", &uid) == 1)
        return uid;
    return peer.uid;
}

// A connection that counts as `uid`.
std::unique_ptr<ControlClient> connectAs(const std::string& path, uid_t uid) {
    static std::atomic<int> serial{0};
    auto c = std::make_unique<ControlClient>();
    std::string error;
    std::string name = "uid-" + std::to_string(uid) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    EXPECT_TRUE(c->connect(path, error, name)) << error;
    return c;
}

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
}

class ControlServerTest : public ::testing::Test {
protected:
    void start(ControlServer::PeerPolicy policy = [](const ucred&, std::string&) { return true; }) {
        ASSERT_FALSE(dir_.path.empty());
        path_ = dir_ / "run/velmora/test.sock";
        server_ = std::make_unique<ControlServer>(
            [this](const Json::Value& request, const std::string& op, int64_t id,
                   const std::shared_ptr<ControlServer::Connection>& connection, ControlServer::Reply reply) {
                if (op == "echo") {
                    Json::Value a = makeAnswer(id);
                    a["echo"] = request["value"];
                    reply(a);
                } else if (op == "subscribe") {
                    connection->subscribe();
                    reply(makeAnswer(id));
                } else if (op == "later") {
                    std::thread([reply, id] { reply(makeAnswer(id)); }).detach();
                } else if (op == "big") {
                    Json::Value a = makeAnswer(id);
                    a["value"] = std::string(kMaxFrame, 'v');
                    reply(a);
                } else if (op == "large") {
                    Json::Value a = makeAnswer(id);
                    a["value"] = std::string(kLargeAnswer, 'v');
                    reply(a);
                } else if (op == "throw") {
                    throw std::runtime_error("handler failed");
                } else {
                    reply(makeError(id, kErrorDomain, kUnknownOperation));
                }
            },
            policy);
        server_->setPeerIdentity(uidByLocalName);
        if (clock_) server_->setLogClock(clock_);
        if (sendWait_ > 0) server_->setSendWait(sendWait_);
        std::string error;
        ASSERT_TRUE(server_->listen(path_, error)) << error;
    }

    // With the send wait out of reach: a subscriber that reads only when the test does, and
    // another peer; both accepted.
    void startSubscriberAndOther() {
        sendWait_ = 600000;
        start();
        subscriber_ = connectAs(path_, 1001);
        ASSERT_TRUE(subscriber_->request("subscribe")["ok"].asBool());
        std::string error;
        ASSERT_TRUE(other_.connect(path_, error)) << error;
        ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 2; }));
    }

    static constexpr size_t kLargeAnswer = 60000;  // fits a frame
    TempDir dir_;
    std::string path_;
    std::unique_ptr<ControlServer> server_;
    std::function<int64_t()> clock_;  // for the log's rate limit; empty: the server's own
    int sendWait_ = 0;                // 0: the server's own
    std::unique_ptr<ControlClient> subscriber_;
    ControlClient other_;
};

TEST_F(ControlServerTest, SocketIsGroupOnly) {
    start();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ControlServerTest, AnswersRequestsInOrderAndLater) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    Json::Value params(Json::objectValue);
    params["value"] = "hello";
    Json::Value a = client.request("echo", params);
    EXPECT_TRUE(a["ok"].asBool());
    EXPECT_EQ(a["echo"].asString(), "hello");
    EXPECT_TRUE(client.request("later")["ok"].asBool());
    Json::Value unknown = client.request("nope");
    EXPECT_FALSE(unknown["ok"].asBool());
    EXPECT_EQ(unknown["error"]["code"].asInt(), kUnknownOperation);
    Json::Value thrown = client.request("throw");
    EXPECT_EQ(thrown["error"]["code"].asInt(), kInternal);
    EXPECT_TRUE(client.request("echo", params)["ok"].asBool());  // the connection survives
}

TEST_F(ControlServerTest, BadRequestIsAnsweredAndTheConnectionKept) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    ASSERT_TRUE(client.sendRaw(encodeFrameText("not json")));
    Json::Value a = client.readMessage(5000);
    EXPECT_FALSE(a["ok"].asBool());
    EXPECT_EQ(a["error"]["code"].asInt(), kBadRequest);
    ASSERT_TRUE(client.sendRaw(encodeFrameText(R"({"id":5})")));
    a = client.readMessage(5000);
    EXPECT_EQ(a["id"].asInt(), 5);
    EXPECT_EQ(a["error"]["code"].asInt(), kBadRequest);
    EXPECT_TRUE(client.request("echo")["ok"].asBool());
}

TEST_F(ControlServerTest, IdOutsideTheSignedRangeIsABadRequestNotACrash) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    for (const char* text : {R"({"id":18446744073709551615,"op":"echo"})", R"({"id":9223372036854775808,"op":"echo"})"}) {
        ASSERT_TRUE(client.sendRaw(encodeFrameText(text)));
        Json::Value a = client.readMessage(5000);
        EXPECT_EQ(a["error"]["code"].asInt(), kBadRequest) << text;
        EXPECT_EQ(a["id"].asInt64(), 0) << text;
    }
    EXPECT_TRUE(client.request("echo")["ok"].asBool());
}

TEST_F(ControlServerTest, AnswerTooLargeForAFrameBecomesAnError) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    Json::Value a = client.request("big", Json::Value(), 5000);
    EXPECT_FALSE(a["ok"].asBool());
    EXPECT_EQ(a["error"]["code"].asInt(), kInternal);
}

TEST_F(ControlServerTest, FrameDeadlineIsNotMovedByATrickle) {
    start();
    server_->setFrameTimeout(600);
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    std::vector<uint8_t> frame = encodeFrameText(R"({"id":1,"op":"echo"})");
    auto begun = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte every 200 ms: each read comes well inside the deadline, the frame does not.
    for (size_t i = 0; i + 1 < frame.size() && !closed; ++i) {
        closed = !client.sendRaw({frame[i]}) || client.closedByPeer(200);
    }
    EXPECT_TRUE(closed || client.closedByPeer(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));

    // Frames that each arrive within the deadline keep the connection, however long it lives.
    ControlClient steady;
    ASSERT_TRUE(steady.connect(path_, error)) << error;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(steady.sendRaw({frame.begin(), frame.begin() + 6}));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(steady.sendRaw({frame.begin() + 6, frame.end()}));
        EXPECT_TRUE(steady.readMessage(2000)["ok"].asBool()) << i;
    }
}

TEST_F(ControlServerTest, IdleConnectionsGiveWayWhenEveryPlaceIsTaken) {
    start();
    // Two uids with half of the places each; the subscriber is one of the first uid's.
    auto subscriber = connectAs(path_, 1001);
    ASSERT_TRUE(subscriber->request("subscribe")["ok"].asBool());
    std::vector<std::unique_ptr<ControlClient>> idle;
    for (size_t i = 1; i < ControlServer::kMaxConnections; ++i) {
        idle.push_back(connectAs(path_, i < ControlServer::kMaxConnectionsPerUid ? 1001 : 1002));
        ASSERT_TRUE(idle.back()->request("echo")["ok"].asBool());
    }
    ASSERT_EQ(server_->connectionCount(), ControlServer::kMaxConnections);
    // The newcomer is served; its uid's quietest unsubscribed connection made way, not the subscriber.
    auto newcomer = connectAs(path_, 1001);
    EXPECT_TRUE(newcomer->request("echo", Json::Value(), 5000)["ok"].asBool());
    EXPECT_TRUE(idle.front()->closedByPeer(2000));
    EXPECT_TRUE(subscriber->request("echo")["ok"].asBool());
    EXPECT_TRUE(idle.back()->request("echo")["ok"].asBool());
}

TEST_F(ControlServerTest, OneUidHoldsAtMostHalfThePlaces) {
    start();
    std::vector<std::unique_ptr<ControlClient>> mine;
    for (size_t i = 0; i < ControlServer::kMaxConnectionsPerUid; ++i) {
        mine.push_back(connectAs(path_, 1001));
        ASSERT_TRUE(mine.back()->sendRaw({0x00, 0x00}));  // inside a frame
    }
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == ControlServer::kMaxConnectionsPerUid; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each connection's thread reads its bytes
    auto extra = connectAs(path_, 1001);
    EXPECT_TRUE(extra->closedByPeer(2000));
    EXPECT_EQ(server_->connectionCount(), ControlServer::kMaxConnectionsPerUid);
}

TEST_F(ControlServerTest, AnotherUidGetsInWhilePeersHoldEveryPlaceInsideAFrame) {
    start();
    // Two uids take every place and stay inside a frame; those dropped come straight back.
    std::vector<std::unique_ptr<ControlClient>> held;
    for (size_t i = 0; i < ControlServer::kMaxConnections; ++i) {
        held.push_back(connectAs(path_, i % 2 == 0 ? 1001 : 1002));
        ASSERT_TRUE(held.back()->sendRaw({0x00, 0x00}));
    }
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == ControlServer::kMaxConnections; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each connection's thread reads its bytes
    ControlClient app;
    std::string error;
    ASSERT_TRUE(app.connect(path_, error)) << error;
    EXPECT_TRUE(app.request("echo", Json::Value(), 5000)["ok"].asBool());
    EXPECT_TRUE(held.front()->closedByPeer(2000));  // the oldest place of the first uid
    for (int i = 0; i < 20; ++i) {
        auto again = connectAs(path_, i % 2 == 0 ? 1001 : 1002);
        again->sendRaw({0x00, 0x00});
        held.push_back(std::move(again));
        ASSERT_TRUE(app.request("echo", Json::Value(), 5000)["ok"].asBool()) << i;
    }
    EXPECT_EQ(server_->connectionCount(), ControlServer::kMaxConnections);
}

TEST_F(ControlServerTest, SubscriberThatDoesNotReadIsDroppedNotWaitedFor) {
    start();
    auto deaf = connectAs(path_, 1001);
    ASSERT_TRUE(deaf->request("subscribe")["ok"].asBool());
    ControlClient other;
    std::string error;
    ASSERT_TRUE(other.connect(path_, error)) << error;
    ASSERT_TRUE(other.request("echo")["ok"].asBool());
    Json::Value event = makeStatusEvent(std::string(4000, 's'));
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->connectionCount() == 2 && std::chrono::steady_clock::now() < guard) server_->broadcastEvent(event);
    EXPECT_EQ(server_->connectionCount(), 1u);
    EXPECT_TRUE(other.request("echo")["ok"].asBool());
}

// What a peer does not take waits for it, not the sender: the broadcast goes on, another peer
// is answered, and the events reach the peer in order once it reads.
TEST_F(ControlServerTest, WhatAPeerDoesNotTakeWaitsInItsOwnOutbox) {
    ASSERT_NO_FATAL_FAILURE(startSubscriberAndOther());  // the subscriber is slow
    const int kEvents = 16;  // far more than a socket holds
    for (int i = 0; i < kEvents; ++i) server_->broadcastEvent(makeStatusEvent(std::to_string(i) + std::string(60000, 's')));
    EXPECT_EQ(server_->connectionCount(), 2u);
    EXPECT_TRUE(other_.request("echo")["ok"].asBool());
    for (int i = 0; i < kEvents; ++i) {
        Json::Value event = subscriber_->nextEvent(5000);
        EXPECT_EQ(event["status"].asString().substr(0, std::to_string(i).size() + 1), std::to_string(i) + "s") << i;
    }
    EXPECT_TRUE(subscriber_->request("echo")["ok"].asBool());
}

// With the send wait out of reach, the outbox's cap alone closes a peer that does not read: it
// gets what came before the cap in order, then the end; another peer is still served.
TEST_F(ControlServerTest, PeerWhoseOutboxPassesItsCapIsClosed) {
    ASSERT_NO_FATAL_FAILURE(startSubscriberAndOther());  // the subscriber does not read
    const std::string filler(kLargeAnswer, 's');
    const size_t kEvents = 2 * ControlServer::Connection::kMaxOutbox / filler.size();  // past the cap and the socket
    for (size_t i = 0; i < kEvents; ++i) server_->broadcastEvent(makeStatusEvent(std::to_string(i) + filler));
    EXPECT_EQ(server_->connectionCount(), 1u);
    EXPECT_TRUE(other_.request("echo")["ok"].asBool());
    size_t received = 0;
    for (Json::Value event; !(event = subscriber_->nextEvent(5000)).isNull(); ++received) {
        EXPECT_EQ(event["status"].asString(), std::to_string(received) + filler);
    }
    EXPECT_LT(received, kEvents);
    EXPECT_TRUE(subscriber_->closedByPeer(0));
}

// A peer that sends many requests with large answers and reads them late is not closed: while
// its answers wait, its further requests wait too, so its outbox holds one read's answers at most.
TEST_F(ControlServerTest, RequestsWaitWhileTheirPeersAnswersWait) {
    sendWait_ = 600000;  // only the outbox's cap could close it
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    // A few requests to a read of the server; their answers pass the cap many times over.
    const int kRequests = 48;
    std::vector<uint8_t> stream;
    for (int id = 1; id <= kRequests; ++id) {
        Json::Value request(Json::objectValue);
        request["id"] = id;
        request["op"] = "large";
        request["pad"] = std::string(3000, 'p');
        std::vector<uint8_t> frame = encodeFrame(request);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The writer blocks once the server stops reading, until the answers are taken.
    std::thread writer([&] { client.sendRaw(stream); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server reads what it will meanwhile
    int answered = 0;
    for (Json::Value a; answered < kRequests && !(a = client.readMessage(5000)).isNull();) {
        EXPECT_EQ(a["id"].asInt(), ++answered);
        EXPECT_EQ(a["value"].asString().size(), kLargeAnswer);
    }
    writer.join();
    EXPECT_EQ(answered, kRequests);
    EXPECT_TRUE(client.request("echo")["ok"].asBool());
}

// Reads exactly one frame off the socket, nothing after it; null when none came within 5 s.
Json::Value readOneFrame(int fd) {
    auto take = [fd](uint8_t* data, size_t length) {
        while (length > 0) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) return false;
            ssize_t n = ::recv(fd, data, length, 0);
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[4];
    if (!take(header, sizeof(header))) return Json::Value();
    std::vector<uint8_t> frame(header, header + sizeof(header));
    frame.resize(sizeof(header) + ((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3]));
    if (!take(frame.data() + sizeof(header), frame.size() - sizeof(header))) return Json::Value();
    FrameReader reader;
    reader.append(frame.data(), frame.size());
    std::string text;
    Json::Value message;
    std::string error;
    if (reader.next(text) != FrameReader::Result::Frame || !parseMessage(text, message, error)) return Json::Value();
    return message;
}

// A peer that sends many small requests at once and takes its answers slowly, each well inside the
// send wait, keeps its connection: while its answers wait, the server does not read, and the frame
// whose first bytes it has read is not late for that time.
TEST_F(ControlServerTest, APipeliningPeerThatTakesItsAnswersInTimeKeepsItsConnection) {
    sendWait_ = 5000;  // within reach of a loaded machine's reader
    start();
    server_->setFrameTimeout(1000);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Compact frames of one size, so that the server's reads end inside a frame.
    const int kRequests = 2000;
    const int kFirstId = 10000;
    std::vector<uint8_t> stream;
    for (int id = kFirstId; id < kFirstId + kRequests; ++id) {
        std::vector<uint8_t> frame = encodeFrameText(R"({"id":)" + std::to_string(id) + R"(,"op":"echo"})");
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::thread writer([&] { ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL); });
    int answered = 0;
    auto begun = std::chrono::steady_clock::now();
    for (Json::Value a; answered < kRequests && !(a = readOneFrame(fd)).isNull();) {
        EXPECT_EQ(a["id"].asInt(), kFirstId + answered++);
        // One answer every 300 ms for three frame deadlines, then the rest at once.
        if (std::chrono::steady_clock::now() - begun < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    writer.join();
    EXPECT_EQ(answered, kRequests);
    const std::vector<uint8_t> more = encodeFrameText(R"({"id":1,"op":"echo"})");
    ASSERT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL), ssize_t(more.size()));
    EXPECT_EQ(readOneFrame(fd)["id"].asInt(), 1);
    ::close(fd);
}

TEST_F(ControlServerTest, OutOfDescriptorsPausesAcceptsAndLogsOnce) {
    auto capture = LogCapture::install();
    start();
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    int connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    limit.restore();
    ASSERT_EQ(connected, 0);
    size_t acceptLines = 0;
    for (const std::string& text : capture->texts("ControlServer")) {
        if (text.find("accept") != std::string::npos) ++acceptLines;
    }
    EXPECT_GE(acceptLines, 1u);
    EXPECT_LE(acceptLines, 2u);
    // Accepts resume once descriptors are free again.
    std::vector<uint8_t> frame = encodeFrameText(R"({"id":7,"op":"echo"})");
    ASSERT_EQ(::write(s, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    pollfd pfd{s, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
    ::close(s);
}

TEST_F(ControlServerTest, BadLengthClosesTheConnection) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    ASSERT_TRUE(client.sendRaw({0x00, 0x01, 0x00, 0x01}));  // 65,537
    EXPECT_TRUE(client.closedByPeer(5000));
}

TEST_F(ControlServerTest, PeerCheckSeesOurCredentialsAndRefuses) {
    std::atomic<uid_t> seenUid{12345};
    std::atomic<pid_t> seenPid{0};
    start([&](const ucred& peer, std::string& why) {
        seenUid = peer.uid;
        seenPid = peer.pid;
        why = "test refuses";
        return false;
    });
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    EXPECT_TRUE(client.request("echo", Json::Value(), 3000).isNull());
    EXPECT_TRUE(client.closedByPeer(3000));
    EXPECT_EQ(seenUid.load(), getuid());
    EXPECT_EQ(seenPid.load(), getpid());
}

// A peer that reconnects in a loop: whether it is refused by the peer check, refused for want of
// a place or takes its own oldest idle place, the line saying so is written once a second at most
// and the next one written counts those left out.
TEST_F(ControlServerTest, PeersInALoopAreLoggedOnceASecondWithTheCountOfTheOthers) {
    auto capture = LogCapture::install(LL_WARN);
    std::atomic<int64_t> nowMs{100000};
    clock_ = [&nowMs] { return nowMs.load(); };
    enum class Hold { Nothing, BusyPlaces, IdlePlaces };
    struct Case {
        const char* name;
        bool refuseEveryone;
        Hold hold;  // what uid 1001 holds before its loop
        int tries;
        const char* line;
        const char* note;
    };
    const Case cases[] = {
        {"peer check", true, Hold::Nothing, 10000, "refused: test refuses", "more refusals not logged"},
        {"no place", false, Hold::BusyPlaces, 10000,
         "refused: too many connections (uid 1001 holds 16 of 32 places)", "more refusals not logged"},
        {"own idle place", false, Hold::IdlePlaces, 300, "dropped to make room: uid 1001 holds 16 of 32 places",
         "more drops not logged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start([&c](const ucred&, std::string& why) {
            why = "test refuses";
            return !c.refuseEveryone;
        });
        std::deque<std::unique_ptr<ControlClient>> held;
        for (size_t i = 0; c.hold != Hold::Nothing && i < ControlServer::kMaxConnectionsPerUid; ++i) {
            held.push_back(connectAs(path_, 1001));
            if (c.hold == Hold::BusyPlaces)
                ASSERT_TRUE(held.back()->sendRaw({0x00, 0x00}));  // inside a frame
            else
                ASSERT_TRUE(held.back()->request("echo")["ok"].asBool());
        }
        ASSERT_TRUE(eventually([&] { return server_->connectionCount() == held.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their threads read their bytes
        capture->clear();
        // One try: refused (closed at once) or served, its uid's oldest place closed.
        auto once = [&] {
            auto peer = connectAs(path_, 1001);
            if (c.hold != Hold::IdlePlaces) return peer->closedByPeer(5000);
            if (!peer->request("echo", Json::Value(), 5000)["ok"].asBool()) return false;
            held.pop_front();
            held.push_back(std::move(peer));
            return true;
        };
        for (int i = 0; i < c.tries; ++i) ASSERT_TRUE(once()) << i;
        nowMs += ControlServer::kPeerLogPeriodMs;
        ASSERT_TRUE(once());
        const std::string note = std::to_string(c.tries - 1) + " " + c.note;
        auto lines = [&] {
            size_t n = 0;
            for (const std::string& t : capture->texts("ControlServer")) n += t.find(c.line) != std::string::npos;
            return n;
        };
        auto noted = [&] {
            for (const std::string& t : capture->texts("ControlServer"))
                if (t.find(c.line) != std::string::npos && t.find(note) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(eventually(noted)) << note;
        EXPECT_EQ(lines(), 2u);
        held.clear();
        server_.reset();
    }
}

TEST(ControlServerPolicy, DefaultPolicyTakesRootAndRefusesStrangers) {
    std::string why;
    ucred root{1, 0, 0};
    EXPECT_TRUE(ControlServer::defaultPeerPolicy()(root, why));
    ucred stranger{1, 65534, 65534};  // nobody, not in the group
    EXPECT_FALSE(ControlServer::defaultPeerPolicy()(stranger, why));
    EXPECT_NE(why.find("65534"), std::string::npos);
}

TEST_F(ControlServerTest, EventsGoOnlyToSubscribers) {
    start();
    ControlClient subscribed, other;
    std::string error;
    ASSERT_TRUE(subscribed.connect(path_, error));
    ASSERT_TRUE(other.connect(path_, error));
    ASSERT_TRUE(subscribed.request("subscribe")["ok"].asBool());
    ASSERT_TRUE(other.request("echo")["ok"].asBool());
    server_->broadcastEvent(makeStatusEvent("connected"));
    Json::Value ev = subscribed.nextEvent(5000);
    EXPECT_EQ(ev["status"].asString(), "connected");
    EXPECT_TRUE(other.nextEvent(200).isNull());
}

TEST_F(ControlServerTest, StopClosesClientsAndRemovesTheSocket) {
    start();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(client.connect(path_, error));
    ASSERT_TRUE(client.request("echo")["ok"].asBool());
    server_->stop();
    EXPECT_TRUE(client.closedByPeer(5000));
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
    server_->stop();  // twice is harmless
}

TEST_F(ControlServerTest, StaleSocketFileIsReplacedButNotOtherFiles) {
    start();
    server_->stop();
    std::string error;
    ControlServer again([](const Json::Value&, const std::string&, int64_t,
                           const std::shared_ptr<ControlServer::Connection>&,
                           ControlServer::Reply reply) { reply(makeAnswer(0)); });
    ASSERT_TRUE(again.listen(path_, error)) << error;
    again.stop();
    std::string plain = dir_ / "plain";
    FILE* f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ControlServer third([](const Json::Value&, const std::string&, int64_t,
                           const std::shared_ptr<ControlServer::Connection>&, ControlServer::Reply) {});
    EXPECT_FALSE(third.listen(plain, error));
    EXPECT_EQ(::access(plain.c_str(), F_OK), 0);
}

TEST_F(ControlServerTest, SocketThatAnswersIsNotTakenOver) {
    start();
    ControlServer second([](const Json::Value&, const std::string&, int64_t,
                            const std::shared_ptr<ControlServer::Connection>&,
                            ControlServer::Reply reply) { reply(makeAnswer(0)); });
    std::string error;
    EXPECT_FALSE(second.listen(path_, error));
    EXPECT_NE(error.find("answers"), std::string::npos) << error;
    second.stop();  // must not remove the first server's socket
    ControlClient client;
    ASSERT_TRUE(client.connect(path_, error)) << error;
    EXPECT_TRUE(client.request("echo")["ok"].asBool());
}

TEST(ControlServerSystemd, TakesTheSocketOnlyForItsOwnPid) {
    ::setenv("LISTEN_PID", "1", 1);
    ::setenv("LISTEN_FDS", "1", 1);
    EXPECT_EQ(ControlServer::socketFromSystemd(), -1);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    EXPECT_EQ(ControlServer::socketFromSystemd(), -1);
}

}  // namespace
