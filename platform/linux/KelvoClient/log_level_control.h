// What the diagnostics window asks of the agent link: the level to show and where a submitted
// level goes (the application's own log and the agent).
#pragma once

#include <memory>
#include <optional>
#include <string>

class ILogLevelControl {
public:
    virtual ~ILogLevelControl() = default;
    // True while a submitted level has not yet reached the agent.
    virtual bool shouldUpdateTravoLogLevel() = 0;
    virtual std::optional<std::string> getUserSetLogLevel() = 0;
    // "LogLevel" of the shared configuration; "Error" when it holds none.
    virtual std::string getLogLevelFromConfigData() = 0;
    // 0 to 3: Error, Notice, Info, Debug.
    virtual void updateLogCentral(int index) = 0;
    // False when the level could not be sent to the agent.
    virtual bool updateTravoLogLevel(const std::string& level) = 0;
};

// The application's: TrayManager's shared instance.
std::shared_ptr<ILogLevelControl> trayManagerLogLevels();
