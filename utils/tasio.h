// T::Asio: a thin object layer over standalone asio. Each interface has one
// concrete class owning one asio object; callers create the loop and get every
// other object from its factory operations. Handlers are std::function; an
// exception thrown by a handler is caught and logged, never ends the loop thread.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace T {
namespace Asio {

// Completion for operations that carry only a status: connect, accept, timer waits and
// strand-wrapped waits.
typedef std::function<void(const std::error_code&)> wait_handler;
// Completion with a status and the number of bytes transferred.
typedef std::function<void(const std::error_code&, std::size_t)> io_handler;
// Takes the code by value, so ssl_socket adapts it into a wait_handler before wrapping it in a
// strand.
typedef std::function<void(std::error_code)> handshake_handler;
// Receives OpenSSL's pre-verification result and the certificate context; its return value decides
// whether verification passes.
typedef std::function<bool(bool, asio::ssl::verify_context&)> verify_callback;
// A single contiguous buffer whose memory has to stay valid until the operation's handler runs.
typedef asio::mutable_buffers_1 buffer_type;
// Several buffers sent as one operation, in vector order.
typedef std::vector<asio::mutable_buffers_1> buffer_vector;

// Serialises handlers, so handlers posted, dispatched or wrapped through one strand never run at
// the same time. Every other class here casts strand_base& to the concrete strand, so that is the
// only implementation they accept.
class strand_base {
public:
    virtual ~strand_base() {}
    virtual void post(std::function<void()> f) = 0;
    virtual void dispatch(std::function<void()> f) = 0;
    // The returned function may be called from any thread; each call is routed through the strand.
    virtual std::function<void()> wrap(std::function<void()> f) = 0;
    virtual io_handler wrap(io_handler f) = 0;
    virtual wait_handler wrap(wait_handler f) = 0;
};

// Expiries use a monotonic clock, so changes to the system time do not move them.
class timer_base {
public:
    virtual ~timer_base() {}
    // The handler runs on a loop thread: a clear code at expiry, operation_aborted
    // when cancelled or replaced by a new expiry.
    virtual void async_wait(wait_handler h) = 0;
    // Same as the plain form, but the completion is delivered through the strand.
    virtual void async_wait(strand_base& s, wait_handler h) = 0;
    // Sets the expiry, cancels pending waits and returns how many.
    virtual std::size_t expires_from_now(const std::chrono::milliseconds& d) = 0;
    // Time left until the expiry, truncated toward zero; <= 0 once it has passed.
    virtual std::chrono::milliseconds expires_from_now() = 0;
    // Cancels pending waits and returns how many; the expiry stays.
    virtual std::size_t cancel() = 0;
};

// Plain TCP stream. ssl_socket_base extends it, so code written against this interface also drives
// TLS sockets, where async_receive ignores its flags and connect reaches only the TCP layer.
class tcp_socket_base {
public:
    virtual ~tcp_socket_base() {}
    virtual void async_receive(const buffer_type& b, io_handler h) = 0;
    // flags are socket message flags handed to the receive.
    virtual void async_receive(const buffer_type& b, int flags, io_handler h) = 0;
    // The strand overloads deliver the completion through s, which has to be a T::Asio::strand.
    virtual void async_receive(strand_base& s, const buffer_type& b, io_handler h) = 0;
    virtual void async_connect(const asio::ip::tcp::endpoint& ep, wait_handler h) = 0;
    virtual void async_connect(strand_base& s, const asio::ip::tcp::endpoint& ep, wait_handler h) = 0;
    virtual void async_send(const buffer_type& b, io_handler h) = 0;
    virtual void async_send(strand_base& s, const buffer_type& b, io_handler h) = 0;
    virtual void async_send(const buffer_vector& b, io_handler h) = 0;
    virtual void async_send(strand_base& s, const buffer_vector& b, io_handler h) = 0;
    // close and cancel throw std::system_error labelled "close" or "cancel" on failure.
    virtual void close() = 0;
    virtual bool is_open() = 0;
    virtual void cancel() = 0;
    // The OS descriptor, which the object still owns.
    virtual int native_handle() = 0;
    // The default endpoint (IPv4 any, port 0) when there is no peer.
    virtual asio::ip::tcp::endpoint remote_endpoint() = 0;
    // Sets TCP_NODELAY; failures come back in ec.
    virtual void set_option(const asio::ip::tcp::no_delay& opt, std::error_code& ec) = 0;
};

// TLS over an owned TCP socket, used in this order: connect or accept, then async_handshake, then
// reads and writes.
class ssl_socket_base : public tcp_socket_base {
public:
    ~ssl_socket_base() override {}
    // The underlying TCP socket, used for accepting into and for socket options.
    virtual asio::ip::tcp::socket& get_lowest_layer() = 0;
    // The OpenSSL connection object, owned by the stream.
    virtual SSL* get_ssl_native_handle() = 0;
    // The type chooses the client or server side of the handshake.
    virtual void async_handshake(asio::ssl::stream_base::handshake_type type, handshake_handler h) = 0;
    virtual void async_handshake(strand_base& s, asio::ssl::stream_base::handshake_type type,
                                 handshake_handler h) = 0;
    // Takes asio::ssl verify flags such as verify_peer.
    virtual void set_verify_mode(int mode) = 0;
    virtual void set_verify_callback(verify_callback cb) = 0;
};

// A bound datagram socket; each receive and send names its endpoint.
class udp_socket_base {
public:
    virtual ~udp_socket_base() {}
    // Completes with the datagram size; sender has to outlive the operation.
    virtual void async_receive_from(const buffer_type& b, asio::ip::udp::endpoint& sender, io_handler h) = 0;
    // Completes with 0 bytes once a datagram is ready; the datagram stays queued.
    virtual void async_receive_wait(io_handler h) = 0;
    virtual void async_send_to(const buffer_type& b, const asio::ip::udp::endpoint& ep, io_handler h) = 0;
    virtual void async_send_to(const buffer_vector& b, const asio::ip::udp::endpoint& ep, io_handler h) = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    virtual void cancel() = 0;
    // The bound port, useful after binding to port 0; throws on failure.
    virtual uint16_t get_local_port() = 0;
    virtual int native_handle() = 0;
    // Sets the kernel receive buffer size; failures come back in ec.
    virtual void set_option(const asio::socket_base::receive_buffer_size& opt, std::error_code& ec) = 0;
};

// Stream I/O on an arbitrary POSIX descriptor, such as a pipe, adopted through assign.
class stream_descriptor_base {
public:
    virtual ~stream_descriptor_base() {}
    virtual void async_receive(const buffer_type& b, io_handler h) = 0;
    virtual void async_receive(strand_base& s, const buffer_type& b, io_handler h) = 0;
    virtual void async_send(const buffer_type& b, io_handler h) = 0;
    virtual void async_send(strand_base& s, const buffer_type& b, io_handler h) = 0;
    virtual void async_send(const buffer_vector& b, io_handler h) = 0;
    virtual void async_send(strand_base& s, const buffer_vector& b, io_handler h) = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    virtual void cancel() = 0;
    virtual void assign(const int& fd) = 0;
    // Direct access to the asio object; handlers given to it directly get no exception guard.
    virtual asio::posix::stream_descriptor& get_asio_stream_descriptor() = 0;
};

// Each call completes once a connection has been accepted into the given socket, which has to be
// this layer's concrete type and stay alive until then.
class tcp_acceptor_base {
public:
    virtual ~tcp_acceptor_base() {}
    virtual void async_accept(tcp_socket_base& socket, wait_handler h) = 0;
    virtual void async_accept(strand_base& s, tcp_socket_base& socket, wait_handler h) = 0;
    virtual void async_accept(ssl_socket_base& socket, wait_handler h) = 0;
    virtual void async_accept(strand_base& s, ssl_socket_base& socket, wait_handler h) = 0;
};

// Only its lifetime matters: while one exists, run() keeps waiting for work.
class work_base {
public:
    virtual ~work_base() {}
};

// The event loop and the factory for every other object; each created object uses this loop and
// has to be destroyed before it.
class io_service_base {
public:
    virtual ~io_service_base() {}
    // Runs handlers on the calling thread until stopped or out of work; returns
    // how many ran. Running out of work leaves the loop stopped until reset().
    virtual std::size_t run() = 0;
    virtual void stop() = 0;
    virtual bool stopped() = 0;
    // f runs on a thread inside run(), and an exception it throws is logged.
    virtual void post(std::function<void()> f) = 0;
    virtual std::unique_ptr<tcp_acceptor_base> create_tcp_acceptor(const asio::ip::tcp::endpoint& ep) = 0;
    virtual std::unique_ptr<tcp_socket_base> create_tcp_socket() = 0;
    virtual std::unique_ptr<tcp_socket_base> create_tcp_socket(int fd) = 0;
    virtual std::unique_ptr<ssl_socket_base> create_ssl_socket(asio::ssl::context& ctx) = 0;
    virtual std::unique_ptr<ssl_socket_base> create_ssl_socket(asio::ssl::context& ctx, int fd) = 0;
    virtual std::unique_ptr<udp_socket_base> create_udp_socket(const asio::ip::udp::endpoint& ep) = 0;
    virtual std::unique_ptr<stream_descriptor_base> create_stream_descriptor() = 0;
    virtual std::unique_ptr<timer_base> create_timer() = 0;
    virtual std::unique_ptr<work_base> create_work() = 0;
    virtual std::unique_ptr<strand_base> create_strand() = 0;
    // Leaves the stopped state; no thread may be inside run().
    virtual void reset() = 0;
};

// Each strand is bound to the io_service it was created from.
class strand : public strand_base {
public:
    explicit strand(asio::io_service& io);
    strand(const strand&) = delete;
    strand& operator=(const strand&) = delete;
    void post(std::function<void()> f) override;
    void dispatch(std::function<void()> f) override;
    std::function<void()> wrap(std::function<void()> f) override;
    io_handler wrap(io_handler f) override;
    wait_handler wrap(wait_handler f) override;
    // The raw asio strand; handlers wrapped through it directly get no exception guard.
    asio::io_service::strand& get_asio_strand() { return m_strand; }

private:
    asio::io_service::strand m_strand;
};

// Safe to use from several threads: the timer's own calls are serialised, and
// asio never runs a handler inside them, so a handler may re-arm the timer
// while another thread cancels it.
class timer : public timer_base {
public:
    explicit timer(asio::io_service& io);
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;
    void async_wait(wait_handler h) override;
    void async_wait(strand_base& s, wait_handler h) override;
    std::size_t expires_from_now(const std::chrono::milliseconds& d) override;
    std::chrono::milliseconds expires_from_now() override;
    std::size_t cancel() override;
    asio::steady_timer& get_asio_timer() { return m_timer; }

private:
    // Guards every call on m_timer; declared first, so it is constructed before the timer and
    // destroyed after it.
    std::mutex m_lock;
    // Monotonic clock timer, so changes to the system time do not shift expiries.
    asio::steady_timer m_timer;
};

class tcp_socket : public tcp_socket_base {
public:
    explicit tcp_socket(asio::io_service& io);
    // Adopts an open IPv4 descriptor; throws std::system_error "assign".
    tcp_socket(asio::io_service& io, int fd);
    tcp_socket(const tcp_socket&) = delete;
    tcp_socket& operator=(const tcp_socket&) = delete;
    void async_receive(const buffer_type& b, io_handler h) override;
    void async_receive(const buffer_type& b, int flags, io_handler h) override;
    void async_receive(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_connect(const asio::ip::tcp::endpoint& ep, wait_handler h) override;
    void async_connect(strand_base& s, const asio::ip::tcp::endpoint& ep, wait_handler h) override;
    void async_send(const buffer_type& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_send(const buffer_vector& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_vector& b, io_handler h) override;
    void close() override;
    bool is_open() override;
    void cancel() override;
    int native_handle() override;
    asio::ip::tcp::endpoint remote_endpoint() override;
    void set_option(const asio::ip::tcp::no_delay& opt, std::error_code& ec) override;
    // tcp_acceptor uses this to accept into the socket.
    asio::ip::tcp::socket& get_asio_tcp_socket() { return m_socket; }

private:
    // One asio socket per object; destroying the object closes it.
    asio::ip::tcp::socket m_socket;
};

class ssl_socket : public ssl_socket_base {
public:
    ssl_socket(asio::io_service& io, asio::ssl::context& ctx);
    ssl_socket(asio::io_service& io, asio::ssl::context& ctx, int fd);
    ssl_socket(const ssl_socket&) = delete;
    ssl_socket& operator=(const ssl_socket&) = delete;
    void async_receive(const buffer_type& b, io_handler h) override;
    void async_receive(const buffer_type& b, int flags, io_handler h) override;
    void async_receive(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_connect(const asio::ip::tcp::endpoint& ep, wait_handler h) override;
    void async_connect(strand_base& s, const asio::ip::tcp::endpoint& ep, wait_handler h) override;
    void async_send(const buffer_type& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_send(const buffer_vector& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_vector& b, io_handler h) override;
    // Best-effort TLS shutdown, then the TCP close; nothing on a closed socket.
    void close() override;
    bool is_open() override;
    void cancel() override;
    int native_handle() override;
    asio::ip::tcp::endpoint remote_endpoint() override;
    void set_option(const asio::ip::tcp::no_delay& opt, std::error_code& ec) override;
    asio::ip::tcp::socket& get_lowest_layer() override;
    SSL* get_ssl_native_handle() override;
    void async_handshake(asio::ssl::stream_base::handshake_type type, handshake_handler h) override;
    void async_handshake(strand_base& s, asio::ssl::stream_base::handshake_type type, handshake_handler h) override;
    void set_verify_mode(int mode) override;
    void set_verify_callback(verify_callback cb) override;

private:
    // Declared before m_stream, which is built on it by reference; this order is what makes
    // m_stream's construction valid.
    asio::ip::tcp::socket m_socket;
    // Holds a reference rather than a socket of its own, so every TLS read and write goes through
    // m_socket.
    asio::ssl::stream<asio::ip::tcp::socket&> m_stream;
};

class udp_socket : public udp_socket_base {
public:
    // Opens for the endpoint's family and binds to it.
    udp_socket(asio::io_service& io, const asio::ip::udp::endpoint& ep);
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    void async_receive_from(const buffer_type& b, asio::ip::udp::endpoint& sender, io_handler h) override;
    void async_receive_wait(io_handler h) override;
    void async_send_to(const buffer_type& b, const asio::ip::udp::endpoint& ep, io_handler h) override;
    void async_send_to(const buffer_vector& b, const asio::ip::udp::endpoint& ep, io_handler h) override;
    void close() override;
    bool is_open() override;
    void cancel() override;
    uint16_t get_local_port() override;
    int native_handle() override;
    void set_option(const asio::socket_base::receive_buffer_size& opt, std::error_code& ec) override;
    // Direct handle to the bound socket.
    asio::ip::udp::socket& get_asio_udp_socket() { return m_socket; }

private:
    asio::ip::udp::socket m_socket;
};

class stream_descriptor : public stream_descriptor_base {
public:
    explicit stream_descriptor(asio::io_service& io);
    ~stream_descriptor() override;
    stream_descriptor(const stream_descriptor&) = delete;
    stream_descriptor& operator=(const stream_descriptor&) = delete;
    void async_receive(const buffer_type& b, io_handler h) override;
    void async_receive(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_send(const buffer_type& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_type& b, io_handler h) override;
    void async_send(const buffer_vector& b, io_handler h) override;
    void async_send(strand_base& s, const buffer_vector& b, io_handler h) override;
    void close() override;
    bool is_open() override;
    void cancel() override;
    void assign(const int& fd) override;
    asio::posix::stream_descriptor& get_asio_stream_descriptor() override { return m_descriptor; }

private:
    // Owns the adopted descriptor; the destructor closes it.
    asio::posix::stream_descriptor m_descriptor;
};

class tcp_acceptor : public tcp_acceptor_base {
public:
    // Opens, turns address reuse on, binds and listens.
    tcp_acceptor(asio::io_service& io, const asio::ip::tcp::endpoint& ep);
    tcp_acceptor(const tcp_acceptor&) = delete;
    tcp_acceptor& operator=(const tcp_acceptor&) = delete;
    void async_accept(tcp_socket_base& socket, wait_handler h) override;
    void async_accept(strand_base& s, tcp_socket_base& socket, wait_handler h) override;
    void async_accept(ssl_socket_base& socket, wait_handler h) override;
    void async_accept(strand_base& s, ssl_socket_base& socket, wait_handler h) override;
    asio::ip::tcp::acceptor& get_asio_tcp_acceptor() { return m_acceptor; }

private:
    // The listening acceptor; destroying it stops listening.
    asio::ip::tcp::acceptor m_acceptor;
};

class work : public work_base {
public:
    explicit work(asio::io_service& io);
    work(const work&) = delete;
    work& operator=(const work&) = delete;
    asio::io_service::work& get_asio_work() { return m_work; }

private:
    // Keeps m_io's run() from returning while this object lives.
    asio::io_service::work m_work;
};

class io_service : public io_service_base {
public:
    io_service();
    io_service(const io_service&) = delete;
    io_service& operator=(const io_service&) = delete;
    std::size_t run() override;
    void stop() override;
    bool stopped() override;
    void post(std::function<void()> f) override;
    std::unique_ptr<tcp_acceptor_base> create_tcp_acceptor(const asio::ip::tcp::endpoint& ep) override;
    std::unique_ptr<tcp_socket_base> create_tcp_socket() override;
    std::unique_ptr<tcp_socket_base> create_tcp_socket(int fd) override;
    std::unique_ptr<ssl_socket_base> create_ssl_socket(asio::ssl::context& ctx) override;
    std::unique_ptr<ssl_socket_base> create_ssl_socket(asio::ssl::context& ctx, int fd) override;
    std::unique_ptr<udp_socket_base> create_udp_socket(const asio::ip::udp::endpoint& ep) override;
    std::unique_ptr<stream_descriptor_base> create_stream_descriptor() override;
    std::unique_ptr<timer_base> create_timer() override;
    std::unique_ptr<work_base> create_work() override;
    std::unique_ptr<strand_base> create_strand() override;
    void reset() override;
    // The raw loop, for code that needs asio directly.
    asio::io_service& get_asio_io_service() { return m_io; }

private:
    // Every object made by the create_ functions holds a reference to this, so it has to outlive
    // them.
    asio::io_service m_io;
};

} // namespace Asio
} // namespace T
