// The application's windows by controller identifier ("LoginWindowID", "DiagnosticsControllerID",
// "AboutBoxControllerID"). Each window posts its "...WindowClosed" notification when it closes.
#pragma once

#include <string>

class QWidget;

class IWindowFactory {
public:
    virtual ~IWindowFactory() = default;
    // A new top-level window, or null when there is none under the identifier.
    virtual QWidget* instantiateController(const std::string& identifier) = 0;
};
