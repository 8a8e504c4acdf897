// What the diagnostics window asks of the agent link: the level to show and where a submitted
// level goes (the application's own log and the agent).
#pragma once

#include <memory>
#include <string>

#include "tray_log_level_state.h"

class ILogLevelControl : public ITrayLogLevelState {
public:
    // "LogLevel" of the shared configuration; "Error" when it holds none.
    virtual std::string getLogLevelFromConfigData() = 0;
    // 0 to 3: Error, Notice, Info, Debug.
    virtual void updateLogCentral(int index) = 0;
    // False when the level could not be sent to the agent.
    virtual bool updateTravoLogLevel(const std::string& level) = 0;
};

// The application's: TrayManager's shared instance.
std::shared_ptr<ILogLevelControl> trayManagerLogLevels();
