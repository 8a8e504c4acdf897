/*
 * Maps a controller identifier to a new top-level widget. The setup window gets the auth manager
 * plus settings and status-item actions, which are fetched from the environment's providers at
 * creation time. The diagnostics window gets the log-level control, and an unknown identifier
 * gives null.
 */
#include "window_factory.h"

#include <QSettings>
#include <QWidget>

#include "about_box_controller.h"
#include "diagnostics_view_controller.h"
#include "log_level_control.h"
#include "login_view_controller.h"
#include "setup_window_controller.h"
#include "status_item_actions.h"

QWidget* AppWindowFactory::instantiateController(const std::string& identifier) {
    QWidget* window = nullptr;
    if (identifier == "LoginWindowID") {
        // An unset provider is not called; null is passed in its place.
        window = makeSetupWindow({env_.authManager, env_.defaults ? env_.defaults() : nullptr,
                                  env_.statusItem ? env_.statusItem() : nullptr});
    } else if (identifier == "DiagnosticsControllerID") {
        window = new DiagnosticsViewController(env_.logLevels ? env_.logLevels() : nullptr);
    } else if (identifier == "AboutBoxControllerID") {
        window = new AboutBoxController();
    }
    // Closed means gone: the window has posted its name, and the next action makes a new one.
    if (window) window->setAttribute(Qt::WA_DeleteOnClose);
    return window;
}
