// IPCAppDelegate: the object the application registers with the extension. It asks the
// extension for values by key and answers the extension's prompt about a flow.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app_ipc_connection.h"

class IPCAppDelegate : public IAppCommunication, public std::enable_shared_from_this<IPCAppDelegate> {
public:
    static std::shared_ptr<IPCAppDelegate> shared();
    static std::shared_ptr<IPCAppDelegate> sharedInstance() { return shared(); }

    // connection: the link to use (the process's by default); mainBundle: where the agent's
    // bundle is looked up.
    explicit IPCAppDelegate(AppIPCConnection& connection = AppIPCConnection::shared(),
                            std::string mainBundle = Bundle::mainBundlePath());

    // Registers with the extension; the outcome is logged on the GUI thread.
    void registerWithProvider(std::function<void(bool)> done = nullptr);
    // Asks the extension for a value and waits up to `wait` for it (never on a thread the
    // reply needs: the reply comes on the link's queue).
    std::optional<std::string> requestPropertyForKey(const std::string& key,
                                                     std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    void promptUserWithAboutFlow(const std::map<std::string, std::string>& aboutFlow,
                                 std::function<void(bool)> responseHandler) override;

private:
    AppIPCConnection& connection_;
    std::string mainBundle_;
};
