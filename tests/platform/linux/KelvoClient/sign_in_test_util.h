// Shared by the sign-in tests: the setup window the page is shown in, screenshots named after
// the running test, and the AuthError case an asynchronous operation ended with.
#pragma once

#include <gtest/gtest.h>

#include <QMainWindow>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "auth_error.h"
#include "oauth_web_view_controller.h"
#include "tests/support/qt_widgets_test_application.h"

// The setup window ("LoginWindowID") at the screen's corner, where xdotool finds the page.
inline std::unique_ptr<QMainWindow> makeSetupWindow() {
    auto window = std::make_unique<QMainWindow>();
    window->setObjectName(QStringLiteral("LoginWindowID"));
    window->move(0, 0);
    window->resize(KelvoClient::OAuthWebViewController::kWidth, KelvoClient::OAuthWebViewController::kHeight);
    return window;
}

// DIR/TESTNAME-STEP.png
inline void screenshotStep(const QString& dir, const char* step) {
    takeScreenshot(dir + u'/' + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u'-' +
                   QLatin1String(step) + QStringLiteral(".png"));
}

// Nothing for success; a failure is recorded for an error that is not an AuthError.
inline std::optional<KelvoClient::AuthError::Case> authErrorCase(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const KelvoClient::AuthError& e) {
        return e.which();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an AuthError: " << e.what();
    }
    return KelvoClient::AuthError::Case::networkFailure;
}

// Starts an asynchronous operation and runs the event loop until its completion; its error.
inline std::exception_ptr awaitCompletion(const std::function<void(std::function<void(std::exception_ptr)>)>& start,
                                          int ms = 60000) {
    bool finished = false;
    std::exception_ptr error;
    start([&](std::exception_ptr e) {
        finished = true;
        error = e;
    });
    EXPECT_TRUE(qtWaitFor([&] { return finished; }, ms));
    return error;
}
