// What the setup window asks of the sign-in manager: one sign-in for an organisation, carried in
// the given window.
#pragma once

#include <QString>

#include <exception>
#include <functional>

class SetupWindowController;

class IAuthLogin {
public:
    // Called once on the GUI thread; null on success, else the failure (an AuthError, or the
    // transport error passed on unchanged).
    using Completion = std::function<void(std::exception_ptr error)>;
    virtual ~IAuthLogin() = default;
    // window: where the sign-in page is shown (it may replace the window's content); may be null.
    virtual void login(const QString& organization, SetupWindowController* window, Completion completion) = 0;
};
