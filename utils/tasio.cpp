// asio's handler completion uses std::atomic_thread_fence, which GCC reports
// under ThreadSanitizer; the layer's own synchronisation uses locks.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "utils/tasio.h"

#include <algorithm>
#include <limits>
#include <typeinfo>

#include "utils/exception.h"
#include "utils/log.h"

namespace {

// Source tag for every message this layer logs.
LogSource logger("TAsio", nullptr);

// Wraps a handler so that nothing it throws leaves the loop thread.
template <class... Args>
std::function<void(Args...)> guarded(std::function<void(Args...)> h) {
    // The handler is moved into the wrapper, so the caller's std::function is left empty. A throw
    // is logged at error level with the demangled exception type and its message, then swallowed,
    // so nothing else reports it to the caller.
    return [h = std::move(h)](Args... args) {
        try {
            h(args...);
        } catch (const T::Exception& e) {
            TLOG(logger, LL_ERROR, "Handler threw " << T::demangle(typeid(e).name()) << ": " << e.toString());
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "Handler threw " << T::demangle(typeid(e).name()) << ": " << e.what());
        } catch (...) {
            TLOG(logger, LL_ERROR, "Handler threw an unknown exception");
        }
    };
}

// Every strand_base passed to this layer must be a T::Asio::strand; a dynamic_cast to a reference
// throws std::bad_cast for any other implementation.
T::Asio::strand& asStrand(T::Asio::strand_base& s) {
    return dynamic_cast<T::Asio::strand&>(s);
}

// The label becomes part of the exception's what() text, for example "close" for a failed close.
void throwIf(const std::error_code& ec, const char* what) {
    if (ec) {
        throw std::system_error(ec, what);
    }
}

// close() and cancel() of an asio socket or descriptor; a failure throws std::system_error.
template <class IoObject>
void closeOrThrow(IoObject& object) {
    // The error_code overload keeps asio from throwing its own exception, so every failure comes
    // out with this layer's label.
    std::error_code ec;
    object.close(ec);
    throwIf(ec, "close");
}

template <class IoObject>
void cancelOrThrow(IoObject& object) {
    std::error_code ec;
    object.cancel(ec);
    throwIf(ec, "cancel");
}

// The peer, or the default endpoint (IPv4 any, port 0) when there is none.
asio::ip::tcp::endpoint remoteOrDefault(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
    // Any failure, such as a socket that is not connected, gives the default endpoint instead of
    // an exception.
    return ec ? asio::ip::tcp::endpoint() : ep;
}

} // namespace

namespace T {
namespace Asio {

// ---- strand ----

strand::strand(asio::io_service& io) : m_strand(io) {}

void strand::post(std::function<void()> f) {
    // post queues f even when it is called from inside the strand.
    asio::post(m_strand, guarded(std::move(f)));
}

void strand::dispatch(std::function<void()> f) {
    // dispatch may run f before returning when the caller is already running in the strand;
    // otherwise it queues f like post.
    asio::dispatch(m_strand, guarded(std::move(f)));
}

std::function<void()> strand::wrap(std::function<void()> f) {
    // The returned function, when invoked, dispatches the guarded f through the strand; the
    // io_handler and wait_handler overloads below do the same for completion handlers.
    return m_strand.wrap(guarded(std::move(f)));
}

io_handler strand::wrap(io_handler f) {
    return m_strand.wrap(guarded(std::move(f)));
}

wait_handler strand::wrap(wait_handler f) {
    return m_strand.wrap(guarded(std::move(f)));
}

// ---- timer ----

timer::timer(asio::io_service& io) : m_timer(io) {}

void timer::async_wait(wait_handler h) {
    // m_lock serialises the calls on m_timer, because asio does not make one timer object safe for
    // concurrent calls.
    std::lock_guard<std::mutex> guard(m_lock);
    m_timer.async_wait(guarded(std::move(h)));
}

void timer::async_wait(strand_base& s, wait_handler h) {
    // The cast happens before the lock is taken, so a bad_cast leaves the timer untouched.
    strand& st = asStrand(s);
    std::lock_guard<std::mutex> guard(m_lock);
    // The guard runs inside the raw asio strand, so the handler's exceptions are also caught on
    // the strand.
    m_timer.async_wait(st.get_asio_strand().wrap(guarded(std::move(h))));
}

std::size_t timer::expires_from_now(const std::chrono::milliseconds& d) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::error_code ec;
    // Milliseconds to the clock's nanoseconds, clamped instead of overflowing.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
    const int64_t ms = std::clamp<int64_t>(d.count(), -kLimit, kLimit);
    const std::size_t n = m_timer.expires_from_now(std::chrono::nanoseconds(ms * 1000000), ec);
    // A failure throws std::system_error labelled "expires_from_now", and the lock is released
    // during unwinding.
    throwIf(ec, "expires_from_now");
    return n;
}

std::chrono::milliseconds timer::expires_from_now() {
    std::lock_guard<std::mutex> guard(m_lock);
    // asio's difference saturates at the range of the nanosecond count.
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_timer.expires_from_now());
}

std::size_t timer::cancel() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::error_code ec;
    const std::size_t n = m_timer.cancel(ec);
    throwIf(ec, "cancel");
    return n;
}

// ---- tcp_socket ----

tcp_socket::tcp_socket(asio::io_service& io) : m_socket(io) {}

tcp_socket::tcp_socket(asio::io_service& io, int fd) : m_socket(io, asio::ip::tcp::v4(), fd) {}

void tcp_socket::async_receive(const buffer_type& b, io_handler h) {
    // Flags 0 is an ordinary receive; a completion may deliver fewer bytes than the buffer holds.
    m_socket.async_receive(b, 0, guarded(std::move(h)));
}

void tcp_socket::async_receive(const buffer_type& b, int flags, io_handler h) {
    m_socket.async_receive(b, flags, guarded(std::move(h)));
}

void tcp_socket::async_receive(strand_base& s, const buffer_type& b, io_handler h) {
    // The strand-wrapped handler goes to the plain overload, so a completion first enters the
    // outer guard, then the strand, where the guard added by strand::wrap runs h.
    async_receive(b, asStrand(s).wrap(std::move(h)));
}

void tcp_socket::async_connect(const asio::ip::tcp::endpoint& ep, wait_handler h) {
    // Completion carries only an error code; asio opens a closed socket for the endpoint's family
    // before connecting.
    m_socket.async_connect(ep, guarded(std::move(h)));
}

void tcp_socket::async_connect(strand_base& s, const asio::ip::tcp::endpoint& ep, wait_handler h) {
    async_connect(ep, asStrand(s).wrap(std::move(h)));
}

void tcp_socket::async_send(const buffer_type& b, io_handler h) {
    // A send may transmit only part of the buffer; the byte count says how much went out.
    m_socket.async_send(b, guarded(std::move(h)));
}

void tcp_socket::async_send(strand_base& s, const buffer_type& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void tcp_socket::async_send(const buffer_vector& b, io_handler h) {
    // A buffer_vector goes out as one gather send, in vector order.
    m_socket.async_send(b, guarded(std::move(h)));
}

void tcp_socket::async_send(strand_base& s, const buffer_vector& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void tcp_socket::close() {
    closeOrThrow(m_socket);
}

bool tcp_socket::is_open() {
    return m_socket.is_open();
}

void tcp_socket::cancel() {
    // Pending operations complete with operation_aborted.
    cancelOrThrow(m_socket);
}

int tcp_socket::native_handle() {
    return m_socket.native_handle();
}

asio::ip::tcp::endpoint tcp_socket::remote_endpoint() {
    return remoteOrDefault(m_socket);
}

void tcp_socket::set_option(const asio::ip::tcp::no_delay& opt, std::error_code& ec) {
    // Failure is reported only through ec and is never thrown.
    m_socket.set_option(opt, ec);
}

// ---- ssl_socket ----

ssl_socket::ssl_socket(asio::io_service& io, asio::ssl::context& ctx) : m_socket(io), m_stream(m_socket, ctx) {}

// Adopts fd as the tcp_socket constructor does, then layers the TLS stream on it; no handshake is
// made here.
ssl_socket::ssl_socket(asio::io_service& io, asio::ssl::context& ctx, int fd)
    : m_socket(io, asio::ip::tcp::v4(), fd), m_stream(m_socket, ctx) {}

void ssl_socket::async_receive(const buffer_type& b, io_handler h) {
    // Reads decrypted data through the TLS stream, so the handshake has to complete first.
    m_stream.async_read_some(b, guarded(std::move(h)));
}

void ssl_socket::async_receive(const buffer_type& b, int /*flags*/, io_handler h) {
    // flags are ignored for TLS; the call behaves like the two-argument form.
    async_receive(b, std::move(h));
}

void ssl_socket::async_receive(strand_base& s, const buffer_type& b, io_handler h) {
    async_receive(b, asStrand(s).wrap(std::move(h)));
}

void ssl_socket::async_connect(const asio::ip::tcp::endpoint& ep, wait_handler h) {
    // Connects only the TCP layer; async_handshake has to follow before any TLS read or write.
    m_socket.async_connect(ep, guarded(std::move(h)));
}

void ssl_socket::async_connect(strand_base& s, const asio::ip::tcp::endpoint& ep, wait_handler h) {
    async_connect(ep, asStrand(s).wrap(std::move(h)));
}

void ssl_socket::async_send(const buffer_type& b, io_handler h) {
    // Writes are encrypted through the stream and may cover only part of the buffer.
    m_stream.async_write_some(b, guarded(std::move(h)));
}

void ssl_socket::async_send(strand_base& s, const buffer_type& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void ssl_socket::async_send(const buffer_vector& b, io_handler h) {
    m_stream.async_write_some(b, guarded(std::move(h)));
}

void ssl_socket::async_send(strand_base& s, const buffer_vector& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void ssl_socket::close() {
    // On a socket that is already closed there is no shutdown, no close and no throw.
    if (!m_socket.is_open()) {
        return;
    }
    try {
        // A synchronous TLS shutdown. Its std::system_error is caught so the TCP close still
        // happens.
        m_stream.shutdown();
    } catch (const std::system_error&) {
        // Best effort: the peer may already be gone.
    }
    // Unlike the shutdown, a failed close throws to the caller.
    closeOrThrow(m_socket);
}

bool ssl_socket::is_open() {
    return m_socket.is_open();
}

void ssl_socket::cancel() {
    // Cancels operations on the TCP layer, which the TLS stream's pending reads and writes run on.
    cancelOrThrow(m_socket);
}

int ssl_socket::native_handle() {
    return m_socket.native_handle();
}

asio::ip::tcp::endpoint ssl_socket::remote_endpoint() {
    return remoteOrDefault(m_socket);
}

void ssl_socket::set_option(const asio::ip::tcp::no_delay& opt, std::error_code& ec) {
    m_socket.set_option(opt, ec);
}

asio::ip::tcp::socket& ssl_socket::get_lowest_layer() {
    // tcp_acceptor accepts into this socket, the same object m_stream reads and writes through.
    return m_socket;
}

SSL* ssl_socket::get_ssl_native_handle() {
    return m_stream.native_handle();
}

void ssl_socket::async_handshake(asio::ssl::stream_base::handshake_type type, handshake_handler h) {
    m_stream.async_handshake(type, guarded(std::move(h)));
}

void ssl_socket::async_handshake(strand_base& s, asio::ssl::stream_base::handshake_type type,
                                 handshake_handler h) {
    // The strand serialises the completion; the handshake handler takes its code by value.
    wait_handler wrapped = asStrand(s).wrap(wait_handler([h](const std::error_code& ec) { h(ec); }));
    // The plain overload is bypassed because strand::wrap already applied the exception guard.
    m_stream.async_handshake(type, wrapped);
}

void ssl_socket::set_verify_mode(int mode) {
    std::error_code ec;
    m_stream.set_verify_mode(mode, ec);
}

void ssl_socket::set_verify_callback(verify_callback cb) {
    std::error_code ec;
    m_stream.set_verify_callback(cb, ec);
    // cb is called for each certificate in the chain with OpenSSL's pre-verification result;
    // returning false fails the handshake.
    throwIf(ec, "set_verify_callback");
}

// ---- udp_socket ----

udp_socket::udp_socket(asio::io_service& io, const asio::ip::udp::endpoint& ep) : m_socket(io, ep) {}

void udp_socket::async_receive_from(const buffer_type& b, asio::ip::udp::endpoint& sender, io_handler h) {
    // sender is written when the datagram arrives, so it has to stay alive until the handler runs;
    // a datagram longer than the buffer is cut to the buffer.
    m_socket.async_receive_from(b, sender, guarded(std::move(h)));
}

void udp_socket::async_receive_wait(io_handler h) {
    // The guard is applied inside the lambda, which adapts the wait's completion to an io_handler
    // with a byte count of 0.
    m_socket.async_wait(asio::socket_base::wait_read,
                        [h = guarded(std::move(h))](const std::error_code& ec) { h(ec, 0); });
}

void udp_socket::async_send_to(const buffer_type& b, const asio::ip::udp::endpoint& ep, io_handler h) {
    // Each call sends one datagram to ep.
    m_socket.async_send_to(b, ep, guarded(std::move(h)));
}

void udp_socket::async_send_to(const buffer_vector& b, const asio::ip::udp::endpoint& ep, io_handler h) {
    m_socket.async_send_to(b, ep, guarded(std::move(h)));
}

void udp_socket::close() {
    closeOrThrow(m_socket);
}

bool udp_socket::is_open() {
    return m_socket.is_open();
}

void udp_socket::cancel() {
    cancelOrThrow(m_socket);
}

uint16_t udp_socket::get_local_port() {
    std::error_code ec;
    // Throws when the local endpoint cannot be read, for example after close.
    asio::ip::udp::endpoint ep = m_socket.local_endpoint(ec);
    throwIf(ec, "local_endpoint");
    return ep.port();
}

int udp_socket::native_handle() {
    return m_socket.native_handle();
}

void udp_socket::set_option(const asio::socket_base::receive_buffer_size& opt, std::error_code& ec) {
    // Failures are reported through ec only.
    m_socket.set_option(opt, ec);
}

// ---- stream_descriptor ----

stream_descriptor::stream_descriptor(asio::io_service& io) : m_descriptor(io) {}

stream_descriptor::~stream_descriptor() {
    // A destructor must not throw, so a failed close is logged as a warning instead of raised as
    // close() does.
    if (m_descriptor.is_open()) {
        std::error_code ec;
        m_descriptor.close(ec);
        if (ec) {
            TLOG(logger, LL_WARN, "Closing a stream descriptor failed: " << ec.message());
        }
    }
}

void stream_descriptor::async_receive(const buffer_type& b, io_handler h) {
    // Reads whatever is available on the descriptor; a completion may report fewer bytes than the
    // buffer size.
    m_descriptor.async_read_some(b, guarded(std::move(h)));
}

void stream_descriptor::async_receive(strand_base& s, const buffer_type& b, io_handler h) {
    async_receive(b, asStrand(s).wrap(std::move(h)));
}

void stream_descriptor::async_send(const buffer_type& b, io_handler h) {
    m_descriptor.async_write_some(b, guarded(std::move(h)));
}

void stream_descriptor::async_send(strand_base& s, const buffer_type& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void stream_descriptor::async_send(const buffer_vector& b, io_handler h) {
    m_descriptor.async_write_some(b, guarded(std::move(h)));
}

void stream_descriptor::async_send(strand_base& s, const buffer_vector& b, io_handler h) {
    async_send(b, asStrand(s).wrap(std::move(h)));
}

void stream_descriptor::close() {
    closeOrThrow(m_descriptor);
}

bool stream_descriptor::is_open() {
    return m_descriptor.is_open();
}

void stream_descriptor::cancel() {
    cancelOrThrow(m_descriptor);
}

void stream_descriptor::assign(const int& fd) {
    std::error_code ec;
    // Takes ownership of fd, which is then closed with this object; assigning while a descriptor
    // is already open fails and throws.
    m_descriptor.assign(fd, ec);
    throwIf(ec, "assign");
}

// ---- tcp_acceptor ----

tcp_acceptor::tcp_acceptor(asio::io_service& io, const asio::ip::tcp::endpoint& ep) : m_acceptor(io, ep, true) {}

void tcp_acceptor::async_accept(tcp_socket_base& socket, wait_handler h) {
    // Only the concrete tcp_socket exposes its asio socket, so any other implementation throws
    // std::bad_cast before anything is queued.
    tcp_socket& s = dynamic_cast<tcp_socket&>(socket);
    m_acceptor.async_accept(s.get_asio_tcp_socket(), guarded(std::move(h)));
}

void tcp_acceptor::async_accept(strand_base& st, tcp_socket_base& socket, wait_handler h) {
    strand& wrapper = asStrand(st);
    tcp_socket& s = dynamic_cast<tcp_socket&>(socket);
    // strand::wrap supplies the exception guard, so no second guard is added here.
    m_acceptor.async_accept(s.get_asio_tcp_socket(), wrapper.wrap(std::move(h)));
}

void tcp_acceptor::async_accept(ssl_socket_base& socket, wait_handler h) {
    ssl_socket& s = dynamic_cast<ssl_socket&>(socket);
    // The TCP layer of the TLS socket receives the connection; the caller runs async_handshake
    // afterwards.
    m_acceptor.async_accept(s.get_lowest_layer(), guarded(std::move(h)));
}

void tcp_acceptor::async_accept(strand_base& st, ssl_socket_base& socket, wait_handler h) {
    strand& wrapper = asStrand(st);
    ssl_socket& s = dynamic_cast<ssl_socket&>(socket);
    m_acceptor.async_accept(s.get_lowest_layer(), wrapper.wrap(std::move(h)));
}

// ---- work ----

work::work(asio::io_service& io) : m_work(io) {}

// ---- io_service ----

io_service::io_service() {}

std::size_t io_service::run() {
    std::error_code ec;
    const std::size_t n = m_io.run(ec);
    // asio reports loop errors through ec; they are rethrown without a label.
    if (ec) {
        throw std::system_error(ec);
    }
    return n;
}

void io_service::stop() {
    // Threads in run() return as soon as possible, and the loop stays stopped until reset().
    m_io.stop();
}

bool io_service::stopped() {
    return m_io.stopped();
}

void io_service::post(std::function<void()> f) {
    // f runs later on a thread inside run(), never inside post itself.
    asio::post(m_io, guarded(std::move(f)));
}

std::unique_ptr<tcp_acceptor_base> io_service::create_tcp_acceptor(const asio::ip::tcp::endpoint& ep) {
    // Every factory binds the new object to m_io, so this io_service has to outlive everything it
    // creates.
    return std::make_unique<tcp_acceptor>(m_io, ep);
}

std::unique_ptr<tcp_socket_base> io_service::create_tcp_socket() {
    return std::make_unique<tcp_socket>(m_io);
}

std::unique_ptr<tcp_socket_base> io_service::create_tcp_socket(int fd) {
    return std::make_unique<tcp_socket>(m_io, fd);
}

std::unique_ptr<ssl_socket_base> io_service::create_ssl_socket(asio::ssl::context& ctx) {
    return std::make_unique<ssl_socket>(m_io, ctx);
}

std::unique_ptr<ssl_socket_base> io_service::create_ssl_socket(asio::ssl::context& ctx, int fd) {
    return std::make_unique<ssl_socket>(m_io, ctx, fd);
}

std::unique_ptr<udp_socket_base> io_service::create_udp_socket(const asio::ip::udp::endpoint& ep) {
    return std::make_unique<udp_socket>(m_io, ep);
}

std::unique_ptr<stream_descriptor_base> io_service::create_stream_descriptor() {
    return std::make_unique<stream_descriptor>(m_io);
}

std::unique_ptr<timer_base> io_service::create_timer() {
    return std::make_unique<timer>(m_io);
}

std::unique_ptr<work_base> io_service::create_work() {
    // While the returned object lives, run() does not return for lack of work.
    return std::make_unique<work>(m_io);
}

std::unique_ptr<strand_base> io_service::create_strand() {
    return std::make_unique<strand>(m_io);
}

void io_service::reset() {
    // asio's restart clears the stopped state so run() can be called again.
    m_io.restart();
}

} // namespace Asio
} // namespace T
