// The agent's activation over systemd's D-Bus API: the extension <id> is the socket unit
// "<id>.socket" (enabled and started to activate) and the service "<id>.service" (stopped to
// deactivate, and before a replacement). An active socket whose installed agent has the version
// the application ships is left alone (the replacement is cancelled). Every call is tried first
// without interaction; when polkit wants to ask the user the request needs approval and the call
// is repeated with interactive authorisation allowed.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <string>

#include "linux/system_extension_manager.h"

class SystemdExtensionManager : public QObject, public ISystemExtensionManager {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.systemd1";
    static constexpr const char* kPath = "/org/freedesktop/systemd1";
    static constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

    // The installed agent's Info.plist: <program folder>/../share/velmora/<id>/Info.plist.
    static std::string defaultInstalledInfoPlist(const std::string& bundleIdentifier);

    // bus: the system bus in the application, a private bus in tests. installedInfoPlist empty:
    // the default for the request's identifier.
    explicit SystemdExtensionManager(QDBusConnection bus = QDBusConnection::systemBus(),
                                     std::string installedInfoPlist = std::string(), QObject* parent = nullptr);

    void submitRequest(const SystemExtensionRequest& request, ISystemExtensionRequestDelegate* delegate) override;
    // The service "<id>.service" is loaded and its ActiveState is "active" (GetUnit loads nothing).
    void extensionIsRunning(const std::string& bundleIdentifier, std::function<void(bool running)> answer) override;

    // How long a unit job may take.
    void setJobTimeoutMs(int ms) { jobTimeoutMs_ = ms; }

private:
    friend class SystemdRequestRun;
    QDBusConnection bus_;
    std::string installedInfoPlist_;
    int jobTimeoutMs_ = 90000;
};
