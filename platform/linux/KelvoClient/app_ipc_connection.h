// The application's side of the extension link (the IPCConnection of the app): registration with
// the agent over its control socket (xpc.register) and values by key (xpc.valueForKey). Requests
// run on the link's own serial queue; replies and completions are called there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bundle_extension_bundle.h"
#include "platform/linux/system/control_server.h"
#include "utils/linux/dispatch.h"

// What the application offers the extension.
class IAppCommunication {
public:
    virtual ~IAppCommunication() = default;
    // Flow information (text to text); the reply handler is called exactly once.
    virtual void promptUserWithAboutFlow(const std::map<std::string, std::string>& aboutFlow,
                                         std::function<void(bool)> responseHandler) = 0;
};

class AppIPCConnection {
public:
    static AppIPCConnection& shared();

    AppIPCConnection();
    ~AppIPCConnection();
    AppIPCConnection(const AppIPCConnection&) = delete;
    AppIPCConnection& operator=(const AppIPCConnection&) = delete;

    // Registers with the extension whose control socket the bundle's mach service name names.
    // completion gets the extension's answer, or false when the link failed.
    void registerWithExtension(const Bundle& bundle, std::weak_ptr<IAppCommunication> delegate,
                               std::function<void(bool)> completion);
    // False, without sending, while not registered; otherwise true, and handler is called once
    // with the value or none (the link then counts as unregistered).
    bool requestValueForKey(const std::string& key, std::function<void(std::optional<std::string>)> handler);

    bool isRegistered() const;
    std::shared_ptr<IAppCommunication> delegate() const;
    // How long one request may wait for the extension's answer.
    void setRequestTimeoutMs(int ms) { requestTimeoutMs_ = ms; }

private:
    void clearConnection(const std::shared_ptr<ControlClient>& connection, bool invalidate);

    mutable std::mutex mutex_;
    std::shared_ptr<ControlClient> currentConnection_;
    std::weak_ptr<IAppCommunication> delegate_;
    int requestTimeoutMs_ = 10000;
    Dispatch::SerialQueue queue_;
};
