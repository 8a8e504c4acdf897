// What the agent bridge asks of the status item (StatusItemManager): icon codes, menu refresh,
// the one modal alert, and the handlers of the agent's tray commands. Every operation does
// nothing here; the status item overrides them.
#pragma once

#include <string>

class ITrayDisplay {
public:
    virtual ~ITrayDisplay() = default;
    // A TrayIconId code (135, 140, 141, 32513, 32515).
    virtual void updateTravoState(int /*code*/) {}
    virtual void updateMenu() {}
    // The agent went idle (gateway state IDLED).
    virtual void setDisconnected() {}
    // A modal alert with the title, the text shown verbatim (plain text), "OK" and the icon
    // "about_logo.png"; called on the main thread.
    virtual void displayAlert(const std::string& /*title*/, const std::string& /*text*/) {}
    // The tunnel's status may have changed: refresh the menu.
    virtual void vpnStatusDidChange() {}
    // Tray commands "get_config", "kvsgx_unreachable", "disconnected", "driver_error"; main thread.
    virtual void handleUpdateAuthConfigurationData() {}
    virtual void handleSVSGUnreachable() {}
    virtual void handleTravoDisconnect() {}
    virtual void handleSVSGDriverError() {}
};
