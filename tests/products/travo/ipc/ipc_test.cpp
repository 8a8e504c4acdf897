// labels: asan tsan
// Frame codec of the local IPC link over a real loopback connection.
#include "products/travo/ipc/ipc.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ipc_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a frame header as the codec sends it: 4 signature bytes, then type and length as 4-byte
// integers in host byte order, 12 bytes in all.
Bytes header(const char sig[4], int32_t type, int32_t len) {
    Bytes b(12);
    std::memcpy(b.data(), sig, 4);
    std::memcpy(b.data() + 4, &type, 4);
    std::memcpy(b.data() + 8, &len, 4);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads what the peer has written so far (non-blocking after the first wait).
Bytes drain(TCPSocket& s, size_t expected) {
    Bytes out;
    while (out.size() < expected) {
        uint8_t buf[4096];
        int n = s.recv(buf, sizeof(buf));
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Loops because one send may take only part of the buffer.
void writeAll(TCPSocket& s, const Bytes& b) {
    size_t off = 0;
    while (off < b.size())
        off += static_cast<size_t>(s.send(b.data() + off, b.size() - off));
}

class IpcCodec : public ::testing::Test {
protected:
    void SetUp() override {
        // The codec wraps the server end while the test writes raw bytes from the client end. The
        // jumping clock is the default timing for every codec test.
        pair = ipctest::makeLoopbackPair();
        codec = std::make_unique<IPC>(pair.server.get());
        codec->setTiming(ipctest::jumpingClock());
    }
    ipctest::LoopbackPair pair;
    std::unique_ptr<IPC> codec;
};

TEST_F(IpcCodec, FrameWithoutPayloadIsExactlyTwelveBytes) {
    codec->sendMessage(0);
    EXPECT_EQ(drain(*pair.client, 12), header("msel", 0, 0));
}

TEST_F(IpcCodec, FrameWithPayloadCarriesHeaderThenPayload) {
    Bytes payload = {1, 2, 3};
    codec->sendMessage(8, payload);
    EXPECT_EQ(drain(*pair.client, 15), header("msel", 8, 3) + payload);
}

TEST_F(IpcCodec, FramesFollowEachOtherWithoutSeparator) {
    IPC sender(pair.client.get());
    Bytes a = {9, 9};
    sender.sendMessage(3, a);
    sender.sendMessage(4);
    Bytes b = {7};
    sender.sendMessage(-5, b);

    Bytes got = {0xAA}; // a zero-length frame leaves the vector empty
    got.clear();
    EXPECT_EQ(codec->receiveMessage(got), 3);
    EXPECT_EQ(got, a);
    // Preset to a byte, so an empty result proves that a zero-length frame clears the vector.
    got = {0xAA};
    EXPECT_EQ(codec->receiveMessage(got), 4);
    EXPECT_TRUE(got.empty());
    got.clear();
    EXPECT_EQ(codec->receiveMessage(got), -5);
    EXPECT_EQ(got, b);
}

TEST_F(IpcCodec, LargestAllowedPayloadPasses) {
    Bytes big(IPC::MAX_PAYLOAD, 0x5a);
    writeAll(*pair.client, header("msel", 2, IPC::MAX_PAYLOAD) + big);
    Bytes got;
    EXPECT_EQ(codec->receiveMessage(got), 2);
    EXPECT_EQ(got, big);
}

struct BrokenFrame {
    const char* name;
    Bytes bytes;
    bool closeAfter;
};

TEST_F(IpcCodec, BrokenFramesGiveSocketClosed) {
    // Cases without closeAfter leave the peer open. The codec must give up by its timing or by
    // validating the header, not wait forever. Lengths are checked against 0 and MAX_PAYLOAD
    // before any payload is read.
    const BrokenFrame cases[] = {
        {"peer closed between frames", {}, true},
        {"five header bytes then close", {'m', 's', 'e', 'l', 1}, true},
        {"payload cut short by a close", header("msel", 1, 10) + Bytes{1, 2, 3}, true},
        {"payload stalls", header("msel", 1, 10) + Bytes{1, 2, 3}, false},
        {"header stalls", {'m', 's'}, false},
        {"negative length", header("msel", 1, -1), false},
        {"length beyond 64 KiB", header("msel", 1, IPC::MAX_PAYLOAD + 1), false},
        {"length INT32_MAX", header("msel", 1, INT32_MAX), false},
        {"wrong signature", header("lesm", 1, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair and codec per case, since each case leaves its stream half-read or closed.
        SetUp();
        writeAll(*pair.client, c.bytes);
        if (c.closeAfter)
            pair.client->close();
        Bytes got;
        EXPECT_EQ(codec->receiveMessage(got), IPC::IPC_SOCKET_CLOSED);
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(IpcCodec, BadSignatureLeavesThePayloadUnread) {
    writeAll(*pair.client, header("MSEL", 1, 2) + Bytes{0x11, 0x22});
    Bytes got;
    EXPECT_EQ(codec->receiveMessage(got), IPC::IPC_SOCKET_CLOSED);
    // The two payload bytes are still in the server's socket. The bad signature ended the receive
    // before the payload was read.
    EXPECT_EQ(drain(*pair.server, 2), (Bytes{0x11, 0x22}));
}

TEST_F(IpcCodec, PeerThatStopsReadingFailsTheSendInsteadOfBlocking) {
    // The server socket is non-blocking and the client never reads, so the buffers fill and a send
    // fails with this exact message instead of blocking.
    ASSERT_TRUE(pair.server->setNonBlocking());
    Bytes big(IPC::MAX_PAYLOAD, 1);
    std::string error;
    for (int i = 0; i < 5000 && error.empty(); ++i) {
        try {
            codec->sendMessage(3, big);
        } catch (const IPC::Exception& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "Socket error: timed out waiting for write select");
    // The buffer is still full: a header-only frame fails the same way.
    EXPECT_THROW(codec->sendMessage(0), IPC::Exception);
}

TEST_F(IpcCodec, FrameDeadlineCountsFromItsFirstByteNotTheLast) {
    IpcTiming t;
    // 20 ms slices and a 300 ms stall limit. The trickled header promises the largest payload, so
    // the frame cannot complete within the limit, and the receive must give up while the trickle
    // is still running.
    t.slice = std::chrono::milliseconds(20);
    t.stall = std::chrono::milliseconds(300);
    codec->setTiming(t);
    // Every byte comes well within the stall limit; the frame as a whole does not.
    ipctest::Trickle trickle(pair.client->getFd(), header("msel", 1, IPC::MAX_PAYLOAD), std::chrono::milliseconds(20));
    Bytes got;
    EXPECT_EQ(codec->receiveMessage(got), IPC::IPC_SOCKET_CLOSED);
    EXPECT_TRUE(trickle.running) << "the receive waited for the trickle to end";
}

// The reader sits inside a frame whose first five bytes arrived, with a 5 s stall limit. Both
// sends must go out meanwhile: 12 + 2 + 12 = 26 bytes on the wire. The shutdown then gives the
// reader an end of stream so it can be joined.
TEST_F(IpcCodec, SendDoesNotWaitForAReceiveStalledInsideAFrame) {
    IpcTiming t;
    t.stall = std::chrono::milliseconds(5000);
    codec->setTiming(t);
    writeAll(*pair.client, {'m', 's', 'e', 'l', 1});
    std::atomic<bool> receiving{true};
    std::thread reader([&] {
        Bytes got;
        codec->receiveMessage(got);
        receiving = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets the reader enter the frame
    Bytes p = {1, 2};
    codec->sendMessage(8, p);
    codec->sendMessage(0);
    EXPECT_TRUE(receiving) << "the send waited for the receive";
    EXPECT_EQ(drain(*pair.client, 26), header("msel", 8, 2) + p + header("msel", 0, 0));
    ::shutdown(pair.client->getFd(), SHUT_WR);
    reader.join();
}

TEST(IpcCodecPair, FrameThatCannotStartFailsAtOnceAndKeepsTheStream) {
    // A local stream pair takes a small frame whole or not at all.
    int sv[2];
    // Sends header-only frames of type 2 until one fails, counting in `whole` those that went out.
    // streamBroken stays false because the failed frame wrote nothing, so the reader finds exactly
    // `whole` frames of type 2 and then the type 5 sent after room was made.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    TCPSocket mine(sv[0]);
    TCPSocket peer(sv[1]);
    IPC codec(&mine);
    int whole = 0;
    try {
        for (; whole < 1000000; ++whole)
            codec.sendMessage(2);
    } catch (const IPC::Exception& e) {
        EXPECT_STREQ(e.what(), "Socket error: timed out waiting for write select");
    }
    ASSERT_LT(whole, 1000000);
    EXPECT_FALSE(codec.streamBroken());
    EXPECT_THROW(codec.sendMessage(0), IPC::Exception);
    // The peer still finds every frame that went out, and the next one after them.
    IPC reader(&peer);
    for (int i = 0; i < whole; ++i) {
        Bytes got;
        ASSERT_EQ(reader.receiveMessage(got), 2) << i;
    }
    codec.sendMessage(5);
    Bytes got;
    EXPECT_EQ(reader.receiveMessage(got), 5);
}

TEST_F(IpcCodec, OversizedPayloadIsNotSent) {
    // One byte over the limit throws before anything is written, so the next frame is the first
    // thing the client sees.
    Bytes big(IPC::MAX_PAYLOAD + 1, 1);
    EXPECT_THROW(codec->sendMessage(3, big), IPC::Exception);
    codec->sendMessage(4);
    EXPECT_EQ(drain(*pair.client, 12), header("msel", 4, 0));
}

TEST_F(IpcCodec, SendOnClosedSocketIsIpcException) {
    pair.server->close();
    EXPECT_THROW(codec->sendMessage(0), IPC::Exception);
    Bytes p = {1};
    EXPECT_THROW(codec->sendMessage(1, p), IPC::Exception);
}

// The soft descriptor limit is raised to 1600 where the hard limit allows. The socket is then
// duplicated to 1500 or above, past the 1024 descriptors select can handle, and a frame must still
// pass both ways.
TEST(IpcCodecFd, DescriptorAbove1024UsesPoll) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1600) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1600);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto pair = ipctest::makeLoopbackPair();
    int high = fcntl(pair.server->getFd(), F_DUPFD_CLOEXEC, 1500);
    if (high < 0)
        GTEST_SKIP() << "cannot get a descriptor above 1024";
    TCPSocket highSocket(high);
    IPC server(&highSocket);
    IPC client(pair.client.get());

    Bytes p = {4, 5, 6};
    client.sendMessage(6, p);
    Bytes got;
    EXPECT_EQ(server.receiveMessage(got), 6);
    EXPECT_EQ(got, p);
    server.sendMessage(8, p);
    got.clear();
    EXPECT_EQ(client.receiveMessage(got), 8);
    EXPECT_EQ(got, p);
}

TEST(IpcPayload, PushAppendsAndRefusesNothing) {
    Bytes v;
    uint32_t x = 0x01020304;
    // The bytes are appended as they lie in memory, so {4, 3, 2, 1} is what a little-endian host
    // gives. A zero size or a null source appends nothing and returns 0.
    EXPECT_EQ(IPC::pushDataToVector(v, &x, 4), 4u);
    EXPECT_EQ(IPC::pushDataToVector(v, &x, 0), 0u);
    EXPECT_EQ(IPC::pushDataToVector(v, nullptr, 4), 0u);
    EXPECT_EQ(v, (Bytes{4, 3, 2, 1}));
}

TEST(IpcPayload, PopPadsWithZerosAndCountsWhatWasThere) {
    const Bytes v = {1, 2, 3, 4, 5, 6};
    struct Case {
        size_t n, offset, result;
        Bytes out;
    };
    // Copies up to n bytes from `offset`, zero-fills the rest and returns how many were really
    // there. At offset 4, only 5 and 6 remain: the result is 2 and the output is {5, 6, 0, 0}.
    const Case cases[] = {
        {4, 0, 4, {1, 2, 3, 4}},
        {4, 4, 2, {5, 6, 0, 0}},
        {4, 6, 0, {0, 0, 0, 0}},
        {4, 100, 0, {0, 0, 0, 0}}, // beyond the end: nothing read, no overread
        {0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        Bytes out(c.n, 0xEE);
        EXPECT_EQ(IPC::popDataFromVector(v, out.data(), c.n, c.offset), c.result);
        EXPECT_EQ(out, c.out);
    }
    // A null destination reads nothing and returns 0.
    EXPECT_EQ(IPC::popDataFromVector(v, nullptr, 4, 0), 0u);
}

} // namespace
