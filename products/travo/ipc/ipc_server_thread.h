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
#include "utils/log_rate_limit.h"
#include "utils/posix/mutex.h"

// Who owns the peer socket of an accepted connection; false when it cannot be told.
using IpcPeerUidLookup = std::function<bool(int fd, uid_t& uid, std::string& why)>;

class ipcServerThread : public IIpcServer, public ipcThread {
public:
    // Connections served at once; one uid holds at most half of them. With every place taken,
    // a newcomer takes one from the uid holding the most (see ipc_peer_places.h).
    static constexpr size_t kMaxClients = 32;
    static constexpr size_t kMaxClientsPerUid = kMaxClients / 2;
    // Refused peers are logged once in this time at most, and so are connections dropped to make
    // room; the next line written counts those left out.
    static constexpr int64_t kPeerLogPeriodMs = 1000;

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
    // Finds the uid that places are counted by; the default asks the kernel (lookupIpcPeerUid).
    void setPeerUidLookup(IpcPeerUidLookup lookup);
    // Applied to each new client before it starts (tests shorten the waits).
    void setClientSetup(std::function<void(TravoClientThread&)> setup);
    // The millisecond clock that spaces the lines about refused and dropped peers (tests); the
    // default is the steady clock. Set before Start.
    void setLogClock(std::function<int64_t()> clock);
    size_t clientCount();
    size_t runningClientCount();

private:
    // Shared: a broadcast sends to its copy of the list outside the list lock.
    using ClientPtr = std::shared_ptr<TravoClientThread>;
    template <class Send>
    bool broadcast(Send send, const char* successText, const char* failureText, const char* suffix,
                   bool logNotRunning);
    // Empties the client list and the retired list under the list lock; returns their clients.
    std::vector<ClientPtr> takeAllClients();
    // Stops, joins and frees clients taken out of the list; never called with the list lock held.
    void release(std::vector<ClientPtr>& clients);
    // Frees the ended ones; the others are told to end and wait in `retired` (no waiting here).
    void retire(std::vector<ClientPtr>& clients);
    // Moves ended clients out of both lists; called with the list lock held.
    void sweepLocked(std::vector<ClientPtr>& removed);
    int64_t logNow() const;

    std::vector<ClientPtr> clientList;
    IpcListener* listener = nullptr;
    std::string connectionId = "0";
    Mutex clientListMutex;
    IpcPeerPolicy peerPolicy;
    IpcPeerUidLookup peerUidLookup;
    std::function<void(TravoClientThread&)> clientSetup;
    std::function<int64_t()> logClock;
    LogRateLimit refusedLog{kPeerLogPeriodMs};
    LogRateLimit droppedLog{kPeerLogPeriodMs};
    // Dropped clients told to end: they wait here until their thread has ended, so that no
    // broadcast or accept waits for one.
    std::vector<ClientPtr> retired;
};
