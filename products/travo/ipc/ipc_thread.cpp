/*
 * Runs the IPC server's accept loop on its own thread. tcpServer parses and keeps an IPv4 bind
 * address. ipcThread binds it to the configured port, or to a port the system picks when that
 * fails, listens, and then writes the bound port into the config. serveOnce waits on the listener
 * with a timeout so that stop requests are noticed, backs off when accepts fail for lack of
 * descriptors, and hands each accepted TCP connection to the subclass through handleAccept. run
 * repeats serveOnce: an exception thrown inside it drops that listener, is logged, and is followed
 * by a pause before binding again.
 */
#include "products/travo/ipc/ipc_thread.h"

#include <arpa/inet.h>

#include <list>

#include "utils/constants.h"
#include "utils/ip_addr.h"
#include "utils/igateway_config.h"
#include "utils/log.h"
#include "utils/posix/accept_backoff.h"
#include "utils/posix/fd_selector.h"

static LogSource logger("ipcThread", nullptr);

// ---- tcpServer

tcpServer::tcpServer() = default;

tcpServer::~tcpServer() = default;

void tcpServer::setAddr(std::string text) {
    // Dotted IPv4 text only: a bind address is never looked up as a host name.
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        T_THROW(ISocket::Exception, "Invalid IPv4 address: %s", text.c_str());
    // The parsed address goes back through Ipv4Addr as a single host (prefix 32) before it is
    // stored as text.
    address = Ipv4Addr(a, 32).to_string(false);
}

bool tcpServer::bind(uint16_t& port) {
    // An invalid socket binds nothing and reports false without throwing.
    if (!isValid())
        return false;
    return TCPSocket::bind(address, port);
}

// ---- ipcThread

ipcThread::ipcThread(unsigned short p, std::string address)
    : Thread("ipcThread"), bindAddress(std::move(address)), port(p) {}

ipcThread::~ipcThread() {
    config.reset();
    // A thread cannot join itself, so the stop-and-join is skipped when the destructor runs on
    // this thread.
    if (!isSelf()) {
        requestStop();
        wait();
    }
}

void ipcThread::setConfig(std::shared_ptr<IGatewayConfig> c) { config = std::move(c); }

bool ipcThread::bindHelper(tcpServer& server, uint16_t& p) {
    try {
        if (server.bind(p))
            TLOG(logger, LL_INFO, "successfully bound to port number : " << p);
        return true;
    } catch (const ISocket::Exception& e) {
        TLOG(logger, LL_ERROR, "-- caught socket exception: " << e.toString());
        return false;
    }
}

bool ipcThread::bindAndSavePortNumber(tcpServer& server) {
    // Port 0 given to the constructor means the default port. The system picks a port only after a
    // bind to the chosen port fails.
    if (port == 0)
        port = IPC_DEFAULT_PORT;
    uint16_t local = port;
    if (!bindHelper(server, local)) {
        TLOG(logger, LL_INFO, "now attempting to bind to a port that the system picks.");
        // Zero asks the kernel for any free port, and the bind writes the real one back into
        // `local`. The member `port` keeps the preferred value, so the next serveOnce tries that
        // port first again.
        local = 0;
        if (!bindHelper(server, local)) {
            TLOG(logger, LL_ERROR, "Fatal: Attempt at binding to any available port failed.");
            // The throw leaves serveOnce. run logs it and retries after retryPause.
            T_THROW(ISocket::Exception, "Fatal: Attempt at binding to any available port failed.");
        }
    }
    // Published only once it accepts: an application that reads the port may connect at once.
    server.listen();
    savePortNumber(local);
    return true;
}

void ipcThread::savePortNumber(uint16_t p) {
    // Without a config the server still listens, but the port is published nowhere.
    if (!config)
        return;
    // A failed config write is logged and swallowed, and the server keeps listening.
    try {
        TLOG(logger, LL_DEBUG, "saving port to config : " << p);
        config->setValue(getCommonString(CS_LISTENING_PORT).c_str(), std::to_string(p).c_str());
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, e.toString());
    } catch (const std::exception& e) {
        T::Exception te("void ipcThread::savePortNumber(uint16_t)", __FILE__, __LINE__, e);
        TLOG(logger, LL_ERROR, te.toString());
    }
}

void ipcThread::serveOnce() {
    TLOG(logger, LL_INFO, "creating the ipc server");
    tcpServer server;
    server.setNonBlocking();
    server.setAddr(bindAddress);
    bindAndSavePortNumber(server);

    FDSelector selector;
    std::list<ISelectable*> ready;
    AcceptBackoff backoff;
    while (!isStopRequested()) {
        selector.addRead(&server);
        // Each pass waits at most acceptWait (1 s by default), so a stop request is seen within
        // about that time.
        timeval tv = acceptWait;
        selector.select(&tv);
        selector.getReadReady(ready);
        for (size_t i = 0; i < ready.size(); ++i) {
            ISocket* accepted = nullptr;
            try {
                accepted = server.accept();
            } catch (const ISocket::Exception& e) {
                // Out of descriptors: the listener stays readable, so pause instead of spinning,
                // and keep the listener (and its port).
                if (!AcceptBackoff::isShortage(e.getPreviousErrno()))
                    throw;
                // failed() is checked before logging, so not every failed try writes a line.
                if (backoff.failed())
                    TLOG(logger, LL_ERROR, "accept: " << getErrnoString(e.getPreviousErrno()) << "; pausing accepts");
                const long ms = static_cast<long>(backoff.pause().count());
                // Splits the pause into seconds and microseconds, e.g. 1500 ms becomes {1,
                // 500000}.
                timeval pause{ms / 1000, (ms % 1000) * 1000};
                wakeCondition.wait(&pause);
                // Leaves this pass's ready list, so the outer loop checks for stop and selects
                // again.
                break;
            }
            if (accepted == nullptr)
                continue;  // nothing waiting after all
            // Nonzero only for the first success after a run of failures, and it gives how many
            // tries failed.
            if (uint64_t failures = backoff.succeeded())
                TLOG(logger, LL_NOTICE, "accepting again after " << failures << " failed tries");
            auto* tcp = dynamic_cast<TCPSocket*>(accepted);
            // A socket that is not TCP is freed here, and handleAccept then receives null.
            if (accepted != nullptr && tcp == nullptr)
                delete accepted;
            handleAccept(tcp);
        }
        ready.clear();
    }
}

void ipcThread::pauseBeforeRetry() {
    timeval tv{static_cast<time_t>(retryPause), 0};
    wakeCondition.wait(&tv);
}

void* ipcThread::run() {
    while (!isStopRequested()) {
        try {
            serveOnce();
            continue;
        } catch (const ISocket::Exception& e) {
            TLOG(logger, LL_ERROR, "-- caught socket exception: " << e.toString());
        } catch (const Thread::Exception& e) {
            TLOG(logger, LL_ERROR, "-- caught thread exception: " << e.toString());
        } catch (const T::Exception& e) {
            TLOG(logger, LL_ERROR, "-- caught exception: " << e.toString());
        } catch (const std::exception& e) {
            T::Exception te("virtual void* ipcThread::run()", __FILE__, __LINE__, e);
            TLOG(logger, LL_ERROR, "-- caught exception: " << te.toString());
        } catch (...) {
            TLOG(logger, LL_ERROR, "-- caught unknown exception");
        }
        // The pause follows only an exception. A serveOnce that returns, because a stop was
        // requested, goes straight back to the stop check.
        if (!isStopRequested())
            pauseBeforeRetry();
    }
    return nullptr;
}
