// labels: tsan
#include "utils/tasio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "utils/exception.h"

using namespace std::chrono_literals;

namespace {

// Stores each error code its handlers receive, in call order. The handler captures this, so the
// Recorder must outlive every wait it is handed to.
struct Recorder {
    std::vector<std::error_code> codes;
    T::Asio::wait_handler handler() {
        return [this](const std::error_code& ec) { codes.push_back(ec); };
    }
};

// A strand_base whose post and dispatch drop the function and whose wrap returns it unchanged.
// Used only to check that a timer refuses a strand that io_service did not create.
class ForeignStrand : public T::Asio::strand_base {
public:
    void post(std::function<void()>) override {}
    void dispatch(std::function<void()>) override {}
    std::function<void()> wrap(std::function<void()> f) override { return f; }
    T::Asio::io_handler wrap(T::Asio::io_handler f) override { return f; }
    T::Asio::wait_handler wrap(T::Asio::wait_handler f) override { return f; }
};

} // namespace

TEST(TAsioTest, RunWithoutWorkStopsTheLoop) {
    T::Asio::io_service io;
    // run with no work returns zero handlers and leaves the service stopped. A handler posted
    // while stopped does not run until reset.
    EXPECT_EQ(0u, io.run());
    EXPECT_TRUE(io.stopped());
    int ran = 0;
    io.post([&] { ++ran; });
    EXPECT_EQ(0u, io.run());
    EXPECT_EQ(0, ran);
    io.reset();
    EXPECT_FALSE(io.stopped());
    EXPECT_EQ(1u, io.run());
    EXPECT_EQ(1, ran);

    // stop issued before run makes run return at once. The newly posted handler is not executed,
    // so ran stays at 1.
    io.reset();
    io.stop();
    io.post([&] { ++ran; });
    EXPECT_EQ(0u, io.run());
    EXPECT_EQ(1, ran);
}

TEST(TAsioTest, TimerExpiryAndCancellation) {
    T::Asio::io_service io;
    auto timer = io.create_timer();
    Recorder rec;

    // Setting the expiry returns how many pending waits it cancelled, here none.
    EXPECT_EQ(0u, timer->expires_from_now(0ms));
    timer->async_wait(rec.handler());
    EXPECT_TRUE(rec.codes.empty());  // never inside async_wait
    // The handler runs only from run, and success is reported as an empty error_code.
    EXPECT_EQ(1u, io.run());
    ASSERT_EQ(1u, rec.codes.size());
    EXPECT_FALSE(rec.codes[0]);

    // A new expiry cancels the pending wait.
    io.reset();
    rec.codes.clear();
    timer->expires_from_now(1h);
    timer->async_wait(rec.handler());
    // Re-setting the expiry with one wait pending reports one cancellation. That wait completes
    // with operation_aborted on the next run, not immediately.
    EXPECT_EQ(1u, timer->expires_from_now(1h));
    EXPECT_TRUE(rec.codes.empty());
    io.run();
    ASSERT_EQ(1u, rec.codes.size());
    EXPECT_EQ(asio::error::operation_aborted, rec.codes[0]);

    // cancel with nothing pending runs nothing.
    io.reset();
    rec.codes.clear();
    EXPECT_EQ(0u, timer->cancel());
    EXPECT_EQ(0u, io.run());
    EXPECT_TRUE(rec.codes.empty());

    // Two waits, one cancel: both aborted, the expiry stays.
    io.reset();
    timer->expires_from_now(1h);
    timer->async_wait(rec.handler());
    timer->async_wait(rec.handler());
    // cancel aborts both pending waits and returns 2, but does not touch the expiry, which is
    // still about an hour away.
    EXPECT_EQ(2u, timer->cancel());
    EXPECT_EQ(2u, io.run());
    ASSERT_EQ(2u, rec.codes.size());
    EXPECT_EQ(asio::error::operation_aborted, rec.codes[1]);
    EXPECT_GT(timer->expires_from_now(), 59min);
}

TEST(TAsioTest, TimeLeft) {
    T::Asio::io_service io;
    auto timer = io.create_timer();
    // Never armed: the distance to the clock's epoch.
    EXPECT_LT(timer->expires_from_now().count(), 0);

    timer->expires_from_now(1000ms);
    const auto left = timer->expires_from_now();
    EXPECT_LE(left, 1000ms);
    EXPECT_GT(left, 0ms);

    timer->expires_from_now(0ms);
    Recorder rec;
    timer->async_wait(rec.handler());
    io.run();
    EXPECT_LE(timer->expires_from_now(), 0ms);

    // Durations beyond the nanosecond range are clamped, not overflowed.
    timer->expires_from_now(std::chrono::milliseconds::max());
    // milliseconds::max is well beyond what a nanosecond clock can add, yet the remaining time
    // stays positive and more than a century long. A negative duration yields an expiry already in
    // the past.
    EXPECT_GT(timer->expires_from_now(), 24h * 365 * 100);
    timer->expires_from_now(-5ms);
    EXPECT_LE(timer->expires_from_now(), 0ms);
}

TEST(TAsioTest, HandlerExceptionsDoNotEndTheLoop) {
    T::Asio::io_service io;
    auto timer = io.create_timer();
    int after = 0;
    timer->expires_from_now(0ms);
    // The handlers throw a std exception, a T::Exception and a plain int. A posted handler also
    // throws. run absorbs all of them and keeps dispatching, so the last wait still runs once.
    timer->async_wait([](const std::error_code&) { throw std::runtime_error("boom"); });
    timer->async_wait([](const std::error_code&) { T_THROW(T::Exception, "handler failed"); });
    timer->async_wait([](const std::error_code&) { throw 42; });
    io.post([] { throw std::logic_error("posted"); });
    timer->async_wait([&](const std::error_code&) { ++after; });
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(1, after);
}

// The flow timer threads' pattern: a loop thread re-arms on success; another
// thread sets the stop flag, cancels, stops and joins.
TEST(TAsioTest, PeriodicTimerStopsFromAnotherThread) {
    // Repeated for 20 rounds to give thread interleavings a chance to vary. Each service, timer
    // and flag is rebuilt per round.
    for (int round = 0; round < 20; ++round) {
        T::Asio::io_service io;
        auto timer = io.create_timer();
        std::atomic<bool> stopFlag{false};
        std::mutex lock;
        std::condition_variable cv;
        int ticks = 0;
        std::atomic<int> aborted{0};

        // On success the handler counts a tick, wakes the waiting thread and re-arms at once. On
        // any error it counts an abort and stops re-arming, which ends the chain.
        std::function<void(const std::error_code&)> tick = [&](const std::error_code& ec) {
            if (ec) {
                aborted++;
                return;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                ++ticks;
            }
            cv.notify_all();
            timer->expires_from_now(0ms);
            timer->async_wait(tick);
        };
        std::thread loop([&] {
            io.reset();
            timer->expires_from_now(0ms);
            timer->async_wait(tick);
            // run returns whenever it runs out of work or is stopped. The loop keeps calling it
            // until the flag is seen, which is why the flag is set before stop below.
            while (!stopFlag) {
                io.run();
            }
        });
        {
            std::unique_lock<std::mutex> g(lock);
            // Waiting for three ticks ensures the timer is in its re-arming cycle when the other
            // thread intervenes.
            cv.wait(g, [&] { return ticks >= 3; });
        }
        stopFlag = true;
        timer->cancel();
        io.stop();
        loop.join();
        // Only one wait is ever pending, so cancel can abort at most one handler. If stop wins the
        // race, the aborted handler may never run.
        EXPECT_LE(aborted.load(), 1);
    }
}

TEST(TAsioTest, WorkKeepsRunGoing) {
    T::Asio::io_service io;
    // The work object keeps run blocked even with no handlers queued. Releasing it is what lets
    // run return and mark the service stopped.
    auto work = io.create_work();
    std::atomic<int> ran{0};
    std::thread loop([&] { io.run(); });
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    io.post([&] {
        ran++;
        std::lock_guard<std::mutex> g(lock);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return done; });
    }
    EXPECT_FALSE(io.stopped());
    work.reset();  // no work left: run returns
    loop.join();
    EXPECT_EQ(1, ran.load());
    EXPECT_TRUE(io.stopped());
}

TEST(TAsioTest, StrandRunsThroughItAndRefusesForeignStrands) {
    T::Asio::io_service io;
    auto strand = io.create_strand();
    std::vector<int> order;
    strand->post([&] { order.push_back(1); });
    strand->dispatch([&] { order.push_back(2); });
    auto wrapped = strand->wrap(std::function<void()>([&] { order.push_back(3); }));
    io.post(wrapped);
    io.run();
    // post, dispatch issued from outside the strand, and a wrapped handler posted to the service
    // are expected to run in issue order.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);

    ForeignStrand foreign;
    auto timer = io.create_timer();
    Recorder rec;
    // A strand of another type makes async_wait throw std::bad_cast before registering anything,
    // so cancel finds no pending wait.
    EXPECT_THROW(timer->async_wait(foreign, rec.handler()), std::bad_cast);
    EXPECT_EQ(0u, timer->cancel());

    io.reset();
    timer->expires_from_now(0ms);
    timer->async_wait(*strand, rec.handler());
    io.run();
    ASSERT_EQ(1u, rec.codes.size());
    EXPECT_FALSE(rec.codes[0]);
}

TEST(TAsioTest, UdpReceiveWaitLeavesTheDatagramQueued) {
    T::Asio::io_service io;
    // Binding to port 0 picks a free local port, which get_local_port reports.
    auto rx = io.create_udp_socket(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = rx->get_local_port();
    ASSERT_NE(0, port);
    std::error_code optEc;
    rx->set_option(asio::socket_base::receive_buffer_size(65536), optEc);
    EXPECT_FALSE(optEc);

    auto tx = io.create_udp_socket(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    char payload[] = "datagram";
    const asio::ip::udp::endpoint dest(asio::ip::address_v4::loopback(), port);
    size_t sent = 0;
    tx->async_send_to(asio::buffer(payload, 8), dest, [&](const std::error_code&, size_t n) { sent = n; });

    std::error_code waitEc;
    size_t waitBytes = 99;
    char in[64] = {};
    asio::ip::udp::endpoint sender;
    size_t got = 0;
    // The wait completes with zero bytes when a datagram is ready, without consuming it. The
    // receive started inside the handler then reads all eight bytes and the sender's endpoint.
    rx->async_receive_wait([&](const std::error_code& ec, size_t n) {
        waitEc = ec;
        waitBytes = n;
        rx->async_receive_from(asio::buffer(in), sender, [&](const std::error_code&, size_t m) { got = m; });
    });
    io.run();
    EXPECT_EQ(8u, sent);
    EXPECT_FALSE(waitEc);
    EXPECT_EQ(0u, waitBytes);
    EXPECT_EQ(8u, got);
    EXPECT_EQ("datagram", std::string(in, 8));
    EXPECT_EQ(tx->get_local_port(), sender.port());

    rx->close();
    EXPECT_FALSE(rx->is_open());
    // After close, get_local_port and cancel throw system_error instead of returning an error
    // code.
    EXPECT_THROW(rx->get_local_port(), std::system_error);
    EXPECT_THROW(rx->cancel(), std::system_error);
}

TEST(TAsioTest, TcpAcceptConnectSendReceive) {
    T::Asio::io_service io;
    auto acceptor = io.create_tcp_acceptor(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The port bound via port 0 is read from the concrete acceptor's underlying asio acceptor.
    auto* concrete = dynamic_cast<T::Asio::tcp_acceptor*>(acceptor.get());
    ASSERT_NE(nullptr, concrete);
    const uint16_t port = concrete->get_asio_tcp_acceptor().local_endpoint().port();

    auto server = io.create_tcp_socket();
    auto client = io.create_tcp_socket();
    // remote_endpoint on an unconnected socket returns a default endpoint rather than throwing.
    EXPECT_EQ(asio::ip::tcp::endpoint(), client->remote_endpoint());

    char msg[] = "hello";
    char in[16] = {};
    size_t got = 0;
    // The accept handler starts the receive and the connect handler sends. So one run drives the
    // whole exchange in handler order, ending when no work remains.
    acceptor->async_accept(*server, [&](const std::error_code& ec) {
        ASSERT_FALSE(ec);
        server->async_receive(asio::buffer(in), [&](const std::error_code&, size_t n) { got = n; });
    });
    client->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [&](const std::error_code& ec) {
                              ASSERT_FALSE(ec);
                              std::error_code optEc;
                              client->set_option(asio::ip::tcp::no_delay(true), optEc);
                              EXPECT_FALSE(optEc);
                              client->async_send(asio::buffer(msg, 5), [](const std::error_code&, size_t) {});
                          });
    io.run();
    EXPECT_EQ(5u, got);
    EXPECT_EQ("hello", std::string(in, 5));
    EXPECT_EQ(port, client->remote_endpoint().port());
    EXPECT_GE(server->native_handle(), 0);

    // A second close is harmless, but cancel on the closed socket throws system_error carrying
    // bad_descriptor.
    client->close();
    EXPECT_NO_THROW(client->close());
    try {
        client->cancel();
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(asio::error::bad_descriptor, e.code());
    }

    // An SSL socket is not accepted by the TCP form.
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    auto tls = io.create_ssl_socket(ctx);
    T::Asio::tcp_socket_base& asTcp = *tls;
    // async_accept needs a plain TCP socket. Passing the SSL socket through its tcp_socket_base
    // reference throws std::bad_cast.
    EXPECT_THROW(acceptor->async_accept(asTcp, [](const std::error_code&) {}), std::bad_cast);
}

TEST(TAsioTest, SslCloseOnAnUnconnectedSocketDoesNothing) {
    T::Asio::io_service io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    auto tls = io.create_ssl_socket(ctx);
    EXPECT_FALSE(tls->is_open());
    // close on a never-connected SSL socket does nothing, even twice. The native SSL handle
    // already exists before any connection.
    EXPECT_NO_THROW(tls->close());
    EXPECT_NO_THROW(tls->close());
    EXPECT_NE(nullptr, tls->get_ssl_native_handle());
    tls->set_verify_mode(asio::ssl::verify_peer);
    EXPECT_NO_THROW(tls->set_verify_callback([](bool ok, asio::ssl::verify_context&) { return ok; }));
}

TEST(TAsioTest, StreamDescriptorOverAPipe) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    T::Asio::io_service io;
    auto reader = io.create_stream_descriptor();
    auto writer = io.create_stream_descriptor();
    EXPECT_FALSE(reader->is_open());
    // Each descriptor takes ownership of one end of the pipe. Assigning another fd to an
    // already-open descriptor throws system_error.
    reader->assign(fds[0]);
    writer->assign(fds[1]);
    EXPECT_THROW(reader->assign(fds[1]), std::system_error);

    char msg[] = "abc";
    char in[8] = {};
    size_t got = 0;
    writer->async_send(asio::buffer(msg, 3), [](const std::error_code&, size_t) {});
    reader->async_receive(asio::buffer(in), [&](const std::error_code&, size_t n) { got = n; });
    io.run();
    EXPECT_EQ(3u, got);
    EXPECT_EQ("abc", std::string(in, 3));
    writer->close();
    EXPECT_FALSE(writer->is_open());
    // reader closes its descriptor when destroyed.
}
