// What the application's parts read of the agent link's log-level state (TrayManager).
#pragma once

#include <optional>
#include <string>

class ITrayLogLevelState {
public:
    virtual ~ITrayLogLevelState() = default;
    // True while a level the user submitted has not yet reached the agent.
    virtual bool shouldUpdateTravoLogLevel() = 0;
    // The log level the user chose, none when there is none.
    virtual std::optional<std::string> getUserSetLogLevel() = 0;
};
