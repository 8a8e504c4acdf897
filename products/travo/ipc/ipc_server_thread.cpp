#include "products/travo/ipc/ipc_server_thread.h"

#include <chrono>
#include <mutex>

#include "products/travo/ipc/ipc_peer_places.h"
#include "utils/igateway_config.h"
#include "utils/log.h"

static LogSource logger("IpcServerThread", nullptr);

ipcServerThread::ipcServerThread(unsigned short port, std::string address)
    : ipcThread(port, address), peerPolicy(defaultIpcPeerPolicy()), peerUidLookup(lookupIpcPeerUid) {
    TLOG(logger, LL_DEBUG,
         "ipcServerThread() CONSTRUCTOR called with params ... PORT : " << port << " , address : " << address);
}

ipcServerThread::~ipcServerThread() {
    // The accept loop stops every client when it ends; join it before the list goes.
    if (!isSelf()) {
        requestStop();
        wait();
    }
    std::vector<ClientPtr> rest = takeAllClients();
    release(rest);
}

std::vector<ipcServerThread::ClientPtr> ipcServerThread::takeAllClients() {
    std::vector<ClientPtr> all;
    std::lock_guard<Mutex> lock(clientListMutex);
    for (auto& c : clientList)
        all.push_back(std::move(c));
    for (auto& c : retired)
        all.push_back(std::move(c));
    clientList.clear();
    retired.clear();
    return all;
}

void ipcServerThread::setIpcListener(IpcListener* l) { listener = l; }

void ipcServerThread::setPeerPolicy(IpcPeerPolicy policy) { peerPolicy = std::move(policy); }

void ipcServerThread::setPeerUidLookup(IpcPeerUidLookup lookup) { peerUidLookup = std::move(lookup); }

void ipcServerThread::setClientSetup(std::function<void(TravoClientThread&)> setup) { clientSetup = std::move(setup); }

void ipcServerThread::setLogClock(std::function<int64_t()> clock) { logClock = std::move(clock); }

int64_t ipcServerThread::logNow() const {
    if (logClock)
        return logClock();
    return steadyClockMs();
}

size_t ipcServerThread::clientCount() {
    std::lock_guard<Mutex> lock(clientListMutex);
    return clientList.size();
}

size_t ipcServerThread::runningClientCount() {
    std::lock_guard<Mutex> lock(clientListMutex);
    size_t n = 0;
    for (auto& c : clientList)
        n += c->Running() ? 1 : 0;
    return n;
}

bool ipcServerThread::Start() {
    Thread::start();
    timeval tv{5, 0};
    started.wait(&tv);
    return true;
}

bool ipcServerThread::Stop() {
    requestStop();
    if (!isSelf())
        wait();
    return true;
}

bool ipcServerThread::Running() { return isRunning(); }

std::string& ipcServerThread::getConnectionId() { return connectionId; }

void ipcServerThread::release(std::vector<ClientPtr>& clients) {
    for (auto& c : clients) {
        if (!c)
            continue;
        if (c->isSelf()) {
            // Its own thread is running this: it ends after the current request.
            c->requestEnd();
            std::lock_guard<Mutex> lock(clientListMutex);
            retired.push_back(std::move(c));
            continue;
        }
        c->Stop();
        c.reset();
    }
    clients.clear();
}

void ipcServerThread::retire(std::vector<ClientPtr>& clients) {
    std::vector<ClientPtr> keep;
    for (auto& c : clients) {
        if (!c || c->hasFinished())
            continue;  // joined at once when the last reference goes
        c->requestEnd();
        keep.push_back(std::move(c));
    }
    clients.clear();
    if (keep.empty())
        return;
    std::lock_guard<Mutex> lock(clientListMutex);
    for (auto& c : keep)
        retired.push_back(std::move(c));
}

void ipcServerThread::sweepLocked(std::vector<ClientPtr>& removed) {
    for (auto* list : {&clientList, &retired}) {
        for (auto it = list->begin(); it != list->end();) {
            if (list == &clientList)
                TLOG(logger, LL_DEBUG, "inside loop while(it != clientList.end()) ...");
            // Only a client whose body has returned is removed.
            if ((*it)->hasFinished()) {
                if (list == &clientList)
                    TLOG(logger, LL_DEBUG, "Removing stopped client IPC thread");
                removed.push_back(std::move(*it));
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
}

void ipcServerThread::handleAccept(TCPSocket* socket) {
    TLOG(logger, LL_DEBUG, "ipcServerThread::handleAccept:");
    if (socket == nullptr) {
        TLOG(logger, LL_WARN, "NULL socket on accept, skipping");
        return;
    }
    std::unique_ptr<TCPSocket> owned(socket);
    // Accepted sockets do not inherit O_NONBLOCK on Linux; a peer that stops reading must not
    // block a sender.
    owned->setNonBlocking();
    std::string why;
    // A peer may reconnect in a loop: its refusals share one line a second.
    uint64_t held = 0;
    if (peerPolicy && !peerPolicy(owned->getFd(), why)) {
        if (refusedLog.admit(logNow(), held))
            TLOG(logger, LL_WARN, "refusing local IPC connection from " << owned->sourceAddrToString() << ": " << why
                                                                        << heldBackNote(held, "refusals"));
        return;
    }
    std::shared_ptr<IGatewayClassFactory> factory = getClassFactory();
    if (!factory) {
        TLOG(logger, LL_ERROR, "no class factory set, dropping local IPC connection");
        return;
    }

    const std::string peer = owned->sourceAddrToString();
    uid_t uid = static_cast<uid_t>(-1);  // places of peers that cannot be told apart are counted together
    if (peerUidLookup && !peerUidLookup(owned->getFd(), uid, why))
        uid = static_cast<uid_t>(-1);
    auto client = std::make_shared<TravoClientThread>(factory, owned.release());
    client->setPeerUid(uid);
    TLOG(logger, LL_DEBUG, "ipcServerThread::handleAccept is called ...");
    TLOG(logger, LL_DEBUG, "calling client->setIpcListener() ...");
    client->setIpcListener(listener);
    if (clientSetup)
        clientSetup(*client);

    std::vector<ClientPtr> removed;
    std::vector<ClientPtr> displaced;
    ClientPtr refused;  // closed once the lock is released
    {
        std::lock_guard<Mutex> lock(clientListMutex);
        // Clients that have ended by now are swept; one that ends later stays until the next accept.
        sweepLocked(removed);
        std::vector<PeerPlace> places;
        for (const auto& c : clientList)
            places.push_back({c->peerUid(), c->hasSentFrame() ? 1 : 0, static_cast<int64_t>(places.size())});
        PeerPlaceDecision d = decidePeerPlace(places, uid, {kMaxClients, kMaxClientsPerUid, 1});
        // Each client is a thread: those told to end count too, so a flood cannot grow them without bound.
        if (d.verdict == PeerPlaceDecision::Refuse || clientList.size() + retired.size() >= 2 * kMaxClients) {
            if (refusedLog.admit(logNow(), held))
                TLOG(logger, LL_WARN, "refusing local IPC connection from "
                                          << peer << ": "
                                          << (d.why.empty() ? std::to_string(clientList.size()) + " clients connected"
                                                            : d.why)
                                          << heldBackNote(held, "refusals"));
            refused = std::move(client);
        } else {
            if (d.verdict == PeerPlaceDecision::Replace) {
                ClientPtr& victim = clientList[d.victim];
                if (droppedLog.admit(logNow(), held))
                    TLOG(logger, LL_WARN, "dropping local IPC connection " << victim->getConnectionId() << "of uid "
                                              << victim->peerUid() << " for " << peer << ": " << d.why
                                              << heldBackNote(held, "drops"));
                displaced.push_back(std::move(victim));
                clientList.erase(clientList.begin() + static_cast<std::ptrdiff_t>(d.victim));
            }
            // Started and listed under one hold of the list lock: a broadcast made once its body runs
            // (the answer to its first request, say) must reach it, not miss it.
            TLOG(logger, LL_DEBUG, "calling client->start()...");
            client->Start();
            TLOG(logger, LL_DEBUG, "calling client->waitForStart() ...");
            client->waitForStart(5);
            clientList.push_back(std::move(client));
        }
    }
    retire(displaced);
    release(removed);
}

void* ipcServerThread::run() {
    std::shared_ptr<IGatewayClassFactory> factory = getClassFactory();
    if (factory) {
        try {
            std::shared_ptr<IGatewayConfig> store;
            if (factory->CreateObject(store, false) && store)
                setConfig(store);
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "no configuration store for the IPC port: " << e.what());
        }
    }
    void* result = ipcThread::run();

    std::vector<ClientPtr> all = takeAllClients();
    // Stopped outside the lock: a client may be waiting for it inside a broadcast.
    release(all);
    return result;
}

template <class Send>
bool ipcServerThread::broadcast(Send send, const char* successText, const char* failureText, const char* suffix,
                                bool logNotRunning) {
    std::vector<ClientPtr> targets;
    std::vector<ClientPtr> dropped;
    {
        // The list is copied under its lock and the sends go out after it: a client never holds
        // the other clients, the accept thread or the state machine.
        std::lock_guard<Mutex> lock(clientListMutex);
        for (auto it = clientList.begin(); it != clientList.end();) {
            if (!(*it)->Running()) {
                if (logNotRunning)
                    TLOG(logger, LL_ERROR, "client is not running!!!");
                // An ended client goes now; one still starting stays for the next pass.
                if ((*it)->hasFinished()) {
                    dropped.push_back(std::move(*it));
                    it = clientList.erase(it);
                } else {
                    ++it;
                }
                continue;
            }
            targets.push_back(*it);
            ++it;
        }
    }
    bool ok = true;
    std::vector<ClientPtr> failed;
    for (auto& c : targets) {
        // A send never waits on the peer: one that cannot take the frame now fails.
        if (send(*c)) {
            TLOG(logger, LL_DEBUG, c->getConnectionId() << successText);
            continue;
        }
        TLOG(logger, LL_ERROR, failureText << static_cast<const void*>(c.get()) << suffix);
        TLOG(logger, LL_DEBUG, "Immediately removing stopped client IPC thread");
        failed.push_back(c);
        ok = false;
    }
    if (!failed.empty()) {
        std::lock_guard<Mutex> lock(clientListMutex);
        for (auto& f : failed) {
            for (auto it = clientList.begin(); it != clientList.end(); ++it)
                if (*it == f) {
                    clientList.erase(it);
                    break;
                }
        }
    }
    // Told to end, not waited for: the failed client may be the thread running this.
    retire(failed);
    retire(dropped);
    return ok && !targets.empty();
}

bool ipcServerThread::sendTrayCommand(const std::string& command) {
    return broadcast([&](TravoClientThread& c) { return c.sendTrayCommand(command); }, "sent tray command to client",
                     "Failed to forward the tray command to the client ", "!", false);
}

bool ipcServerThread::sendTrayCommandResponse(const std::string& response) {
    return broadcast([&](TravoClientThread& c) { return c.sendTrayCommandResponse(response); },
                     "sent tray command response to client",
                     "Failed to forward the tray command response to the client ", "!", false);
}

bool ipcServerThread::sendTrayDiagnostics(const std::string& data) {
    return broadcast([&](TravoClientThread& c) { return c.sendTrayDiagnostics(data); },
                     "sent diagnostic data to client", "Failed to forward diagnostic data to the client ", "!!!",
                     false);
}

bool ipcServerThread::sendServerInfo(const char* host, unsigned short port) {
    return broadcast([&](TravoClientThread& c) { return c.sendServerInfo(host, port); }, "sent server info to client",
                     "Failed to forward server info to the client ", "!!!", false);
}

bool ipcServerThread::sendDisplayMessage(const char* title, const char* body, MESSAGE_TYPE type, int timeout) {
    return broadcast([&](TravoClientThread& c) { return c.sendDisplayMessage(title, body, type, timeout); },
                     "sent display message to client", "Failed to forward the display message to the client ", "!",
                     false);
}

bool ipcServerThread::sendStateInfo(int state) {
    TLOG(logger, LL_DEBUG, "ipcServerThread::sendStateInfo: " << state);
    return broadcast([&](TravoClientThread& c) { return c.sendStateInfo(state); }, "sent state info to client",
                     "Failed to forward state info to the client ", "!!!", true);
}
