// ipcServerThread: the agent's local IPC server. Accepts application connections (one
// TravoClientThread each) and broadcasts the agent's messages to every running client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "products/travo/ipc/iipc_server.h"
#include "products/travo/ipc/ipc_peer_check.h"
#include "products/travo/ipc/ipc_thread.h"
#include "products/travo/ipc/travo_client_thread.h"
#include "utils/posix/mutex.h"

class ipcServerThread : public IIpcServer, public ipcThread {
public:
    // Connections served at once; further ones are closed at accept until some end.
    static constexpr size_t kMaxClients = 32;

    ipcServerThread(unsigned short port, std::string address);
    ~ipcServerThread() override;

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

    void handleAccept(TCPSocket* socket) override;
    void* run() override;

    // Decides who may connect; the default admits root and members of the group "velmora".
    void setPeerPolicy(IpcPeerPolicy policy);
    // Applied to each new client before it starts (tests shorten the waits).
    void setClientSetup(std::function<void(TravoClientThread&)> setup);
    size_t clientCount();
    size_t runningClientCount();

private:
    using ClientPtr = std::unique_ptr<TravoClientThread>;
    template <class Send>
    bool broadcast(Send send, const char* successText, const char* failureText, const char* suffix,
                   bool logNotRunning);
    // Empties the client list and the retired list under the list lock; returns their clients.
    std::vector<ClientPtr> takeAllClients();
    // Stops and frees clients taken out of the list; never called with the list lock held.
    void release(std::vector<ClientPtr>& clients);

    std::vector<ClientPtr> clientList;
    IpcListener* listener = nullptr;
    std::string connectionId = "0";
    Mutex clientListMutex;
    IpcPeerPolicy peerPolicy;
    std::function<void(TravoClientThread&)> clientSetup;
    // Failed clients whose own thread ran the broadcast: they cannot join themselves, so they
    // wait here until their thread has ended.
    std::vector<ClientPtr> retired;
};
