// The application's windows by controller identifier ("LoginWindowID", "DiagnosticsControllerID",
// "AboutBoxControllerID"). Each window posts its "...WindowClosed" notification on the
// application's notification center when it closes, and is released then.
#pragma once

#include <functional>
#include <memory>
#include <string>

class ILogLevelControl;
class IAuthLogin;
class IStatusItemActions;
class QSettings;
class QWidget;

class IWindowFactory {
public:
    virtual ~IWindowFactory() = default;
    // A new top-level window, or null when there is none under the identifier.
    virtual QWidget* instantiateController(const std::string& identifier) = 0;
};

// The real windows: the setup window with its login view, the diagnostics window and the About
// window, each deleted when it closes.
class AppWindowFactory : public IWindowFactory {
public:
    // Each is asked when a window is made; an empty one gives null.
    struct Environment {
        std::shared_ptr<IAuthLogin> authManager;
        std::function<std::shared_ptr<QSettings>()> defaults;
        std::function<std::shared_ptr<IStatusItemActions>()> statusItem;
        std::function<std::shared_ptr<ILogLevelControl>()> logLevels;
    };

    explicit AppWindowFactory(Environment environment) : env_(std::move(environment)) {}

    QWidget* instantiateController(const std::string& identifier) override;

private:
    Environment env_;
};
