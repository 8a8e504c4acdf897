// TravoClientThread: serves one accepted application connection on its own thread, hands the
// decoded requests to the core's IpcListener and sends the agent's messages to that connection.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gateway_class_object.h"
#include "products/travo/ipc/iipc_server.h"
#include "products/travo/ipc/ipc_listener.h"
#include "products/travo/ipc/travo_ipc_service.h"
#include "utils/posix/mutex.h"
#include "utils/posix/tcp_socket.h"
#include "utils/posix/thread.h"

class TravoClientThread : public IIpcServer, public Thread {
public:
    // Takes ownership of socket.
    TravoClientThread(std::shared_ptr<IGatewayClassFactory> factory, TCPSocket* socket);
    ~TravoClientThread() override;

    void setIpcListener(IpcListener* listener) override;
    bool Start() override;
    bool Stop() override;
    bool Running() override;
    bool sendTrayCommand(const std::string& command) override;
    bool sendTrayCommandResponse(const std::string& response) override;
    bool sendTrayDiagnostics(const std::string& data) override;
    bool sendServerInfo(const char* host, unsigned short port) override;
    bool sendDisplayMessage(const char* title, const char* body, MESSAGE_TYPE type, int timeout) override;
    bool sendStateInfo(int state) override;
    std::string& getConnectionId() override;

    void* run() override;

    // True once the body has returned: the object can then be destroyed without waiting.
    bool hasFinished() const { return finished.load(); }
    // Waits up to `seconds` for the body to begin; true when it did.
    bool waitForStart(unsigned seconds);
    // Readiness wait per pass of the receive loop (1 s); tests shorten it.
    void setReceiveWait(timeval wait) { receiveWait = wait; }
    // A connection that has sent no frame this long after it began is closed (15 s).
    void setFirstFrameWait(std::chrono::milliseconds wait) { firstFrameWait = wait; }
    TravoIpcService* getService() { return service.get(); }

    // Asks the thread to end and wakes its reader at once (the socket is shut down); no wait.
    void requestEnd();
    // True once a whole request has come in.
    bool hasSentFrame() const { return sentFrame.load(); }
    // The owner of the peer socket, as the server found it at accept.
    void setPeerUid(uid_t uid) { peerUid_ = uid; }
    uid_t peerUid() const { return peerUid_; }

private:
    // Copy of one received request, decoded under the send lock so that senders on other
    // threads cannot change it while the listener runs. The frame itself is read without it.
    struct Request {
        int result = 0;
        std::string text;
        IIpcServer::display_message_s message;
        T::JsonWrapper json;
    };

    bool canSend();
    bool receiveOne(Request& request);
    // False when the connection is to be closed.
    bool dispatch(const Request& request);
    void closeSocket();

    std::unique_ptr<TCPSocket> socket;
    std::string connectionId;
    std::unique_ptr<TravoIpcService> service;
    IpcListener* listener = nullptr;
    std::shared_ptr<IGatewayClassFactory> factory;
    // Held across "store the field, then send" (a send never waits on the peer for long), and
    // while a request already read is decoded and copied out; never across a receive.
    Mutex sendMutex;
    std::atomic<bool> finished{false};
    std::atomic<bool> sentFrame{false};
    timeval receiveWait{1, 0};
    std::chrono::milliseconds firstFrameWait{15000};
    uid_t peerUid_ = 0;
};
