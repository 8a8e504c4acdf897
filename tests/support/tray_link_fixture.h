// Test support for the tray application's agent link: a private $VELMORA_ROOT whose shared
// configuration the link trusts when the test's own user owns it, the agent's real IPC server on
// loopback publishing its port there, a bare loopback listener for broken or silent agents, and a
// recorder of "TTRAY_MESSAGE" notifications.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"
#include "products/travo/ipc/ipc_server_thread.h"
#include "tests/support/event_log.h"
#include "tests/support/null_class_factory.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/gateway_config.h"
#include "utils/linux/locations.h"
#include "utils/linux/notification_center.h"
#include "utils/linux/plist_reader.h"

namespace traylink {

using namespace std::chrono_literals;

// Polls a condition for up to 20 s (a guard against hanging, not a timing assertion).
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// The process's $VELMORA_ROOT, made once; the shared configuration there is trusted when this
// user owns it and it is not group- or world-writable.
inline const std::string& root() {
    static TempDir* dir = [] {
        auto* d = new TempDir("traylink");
        ::setenv("VELMORA_ROOT", d->path.c_str(), 1);
        VyClientClassFactory::setTrustCheck([](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        });
        return d;
    }();
    return dir->path;
}

// Writes one key of the shared configuration (creating the file when missing).
inline void setSharedValue(const std::string& key, const std::string& value) {
    root();
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    config.setValue(key.c_str(), value.c_str());
}

inline void removeSharedValue(const std::string& key) {
    root();
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    config.deleteValue(key.c_str());
}

// The agent's side of a factory: the real configuration store, so the server publishes its port.
class AgentFactory : public NullClassFactory {
public:
    using NullClassFactory::CreateObject;
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool) override {
        out = std::make_shared<GatewayConfig>(IGatewayConfig::CONFIG_MODE_3);
        return true;
    }
};

// Records the agent core's callbacks; greets each new connection with "kelvo" as the core does
// (or with another tray command).
class AgentListener : public IpcListener, public EventLog {
public:
    bool greet = true;
    std::string greeting = "kelvo";  // the tray command sent to each new connection

    void onNewIpcConnection(IIpcServer* client) override {
        add("new");
        if (greet)
            client->sendTrayCommand(greeting);
    }
    void onRestartApplications() override { add("restart"); }
    void onLogoutUser() override { add("logout"); }
    void onTrayCommand(const std::string& c) override { add("tray:" + c); }
    void onTrayCommandResponse(const std::string& r) override { add("response:" + r); }
    void onDisconnect() override { add("disconnect"); }
    void onConnect() override { add("connect"); }
    void onSetKelvoAuthConfig(T::JsonWrapper c) override {
        {
            std::lock_guard<std::mutex> lock(configMutex);
            configs.push_back(c.formatAsString());
        }
        add("auth:" + c["kvsg_ip"].asString());
    }
    // Every KELVO_AUTH_CONFIG_IN_JSON configuration received, as JSON text, in order.
    std::vector<std::string> authConfigs() {
        std::lock_guard<std::mutex> lock(configMutex);
        return configs;
    }
    void onSetDiagnosticData(T::JsonWrapper d) override { add("diag:" + d["logLevel"].asString()); }
    void onGetDiagnosticData() override { add("getdiag"); }
    void onTestDisplayMessage(const IIpcServer::display_message_s& m) override { add("display:" + m.title); }
    void onDummyText(const char* t) override { add(std::string("dummy:") + t); }

private:
    std::mutex configMutex;
    std::vector<std::string> configs;
};

// The agent's real IPC server on 127.0.0.1, publishing its port as "listeningPort".
class Agent {
public:
    AgentListener listener;

    // Starts on `port`, or (0) on a port the system picks; returns the port.
    uint16_t start(uint16_t port = 0) {
        root();
        TCPSocket blocker;
        uint16_t busy = 0;
        if (port == 0) {
            // A taken port makes the server fall back to one the system picks.
            blocker.bind(std::string("127.0.0.1"), busy);
            blocker.listen();
        }
        removeSharedValue("listeningPort");
        server = std::make_shared<ipcServerThread>(port != 0 ? port : busy, "127.0.0.1");
        server->setClassFactory(std::make_shared<AgentFactory>());
        server->setAcceptWait({0, 20000});
        server->setPeerPolicy([](int, std::string&) { return true; });
        server->setClientSetup([](TravoClientThread& c) { c.setReceiveWait({0, 20000}); });
        server->setIpcListener(&listener);
        server->Start();
        std::string text;
        eventually([&] {
            try {
                GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
                config.getValue("listeningPort", text);
            } catch (const std::exception&) {
                text.clear();
            }
            return !text.empty() && text != std::to_string(busy) && text != "47111";
        });
        bound = static_cast<uint16_t>(std::stoi(text));
        return bound;
    }
    void stop() {
        if (server) {
            server->Stop();
            server.reset();
        }
    }
    ~Agent() { stop(); }

    std::shared_ptr<ipcServerThread> server;
    uint16_t bound = 0;
};

// A bare listener on 127.0.0.1 that publishes its port; the test drives each accepted connection.
class BareAgent {
public:
    BareAgent() {
        root();
        listener.bind(std::string("127.0.0.1"), port);
        listener.listen();
        listener.setNonBlocking();
        setSharedValue("listeningPort", std::to_string(port));
    }
    // The next connection, waiting up to 20 s; null when none came.
    std::unique_ptr<TCPSocket> accept() {
        ISocket* accepted = nullptr;
        eventually([&] {
            accepted = listener.accept();
            return accepted != nullptr;
        });
        return std::unique_ptr<TCPSocket>(static_cast<TCPSocket*>(accepted));
    }

    TCPSocket listener;
    uint16_t port = 0;
};

// Records every "TTRAY_MESSAGE" notification with the delivery flag it came with.
class RecordingObserver : public NotificationObserver {
public:
    struct Entry {
        Notification notification;
        bool async;
    };

    RecordingObserver() { defaultNotificationCenter()->addObserver(this, "TTRAY_MESSAGE"); }
    ~RecordingObserver() override { defaultNotificationCenter()->removeObserver(this, "TTRAY_MESSAGE"); }

    void notificationReceived(NotificationCenter*, Notification& n, std::string&, bool async) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({n, async});
    }
    std::vector<Entry> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    size_t count(long status) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& e : entries)
            n += e.notification.getStatusNumber() == status ? 1 : 0;
        return n;
    }
    // The last notification of a status; a default one when none came.
    Entry last(long status) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->notification.getStatusNumber() == status)
                return *it;
        return {};
    }

private:
    std::mutex mutex;
    std::vector<Entry> entries;
};

} // namespace traylink
