// What the tunnel control asks of the agent link (TrayManager) around a tunnel start.
#pragma once

#include <optional>
#include <string>

class ITrayTunnelControl {
public:
    virtual ~ITrayTunnelControl() = default;
    virtual bool shouldUpdateTravoLogLevel() = 0;
    // The log level the user chose, none when there is none.
    virtual std::optional<std::string> getUserSetLogLevel() = 0;
    // Starts the local IPC client and its status timer.
    virtual void startClientIPC() = 0;
    // Sends the agent's CONNECT_CLIENT request.
    virtual void sendTravoConnect() = 0;
};
