// The listening side of the local IPC server: tcpServer (a bound IPv4 listener that reports its
// port) and ipcThread (the accept loop with the port fallback and the published "listeningPort").
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "utils/posix/tcp_socket.h"
#include "utils/posix/thread.h"

class IGatewayConfig;

class tcpServer : public TCPSocket {
public:
    tcpServer();
    ~tcpServer() override;

    // Bind address as dotted IPv4 text; throws ISocket::Exception when it does not parse.
    void setAddr(std::string address);
    // Binds the stored address and port; `port` becomes the port really bound.
    bool bind(uint16_t& port) override;
    using TCPSocket::bind;

private:
    std::string address = "0.0.0.0";
};

class ipcThread : public Thread {
public:
    static constexpr uint16_t IPC_DEFAULT_PORT = 47111;

    ipcThread(unsigned short port, std::string bindAddress);
    ~ipcThread() override;

    void* run() override;
    virtual void setConfig(std::shared_ptr<IGatewayConfig> config);
    // Called on the accept thread with the accepted connection (owned from now on) or null.
    virtual void handleAccept(TCPSocket* socket) = 0;

    bool bindHelper(tcpServer& server, uint16_t& port);
    // Binds (falling back to a port the system picks), listens, then stores the port.
    bool bindAndSavePortNumber(tcpServer& server);
    void savePortNumber(uint16_t port);

    // Wait per accept pass (1 s) and pause before a retry (5 s); tests shorten them.
    void setAcceptWait(timeval wait) { acceptWait = wait; }
    void setRetryPause(unsigned seconds) { retryPause = seconds; }

protected:
    std::string bindAddress;
    uint16_t port;
    std::shared_ptr<IGatewayConfig> config;

private:
    void serveOnce();
    void pauseBeforeRetry();

    timeval acceptWait{1, 0};
    unsigned retryPause = 5;
};
