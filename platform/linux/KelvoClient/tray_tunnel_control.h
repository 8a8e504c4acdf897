// What the tunnel control asks of the agent link (TrayManager) around a tunnel start.
#pragma once

#include "tray_log_level_state.h"

class ITrayTunnelControl : public ITrayLogLevelState {
public:
    // Starts the local IPC client and its status timer.
    virtual void startClientIPC() = 0;
    // Sends the agent's CONNECT_CLIENT request.
    virtual void sendTravoConnect() = 0;
};
