// What the tunnel control asks of the status item: its alert, the gateway wait and the
// disconnect handling. Absent (null) until the status item exists.
#pragma once

#include <functional>
#include <string>

class IStatusItemActions {
public:
    virtual ~IStatusItemActions() = default;
    // A modal alert with plain text, "OK" and the application's icon.
    virtual void displayAlert(const std::string& title, const std::string& text) = 0;
    // Waits for the agent's gateway (waking the agent first when asked) and then calls completion once.
    virtual void waitForGateway(bool wake, std::function<void(bool found)> completion) = 0;
    virtual void handleTravoDisconnect() = 0;
};
