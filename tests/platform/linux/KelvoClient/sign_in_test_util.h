// Shared by the sign-in tests: the setup window the page is shown in, screenshots named after
// the running test, the test account's credentials typed into the page, and the AuthError case
// an asynchronous operation ended with.
#pragma once

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "auth_error.h"
#include "oauth_web_view_controller.h"
#include "tests/support/qt_test_app.h"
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

// The centre of an element of the page, in the window's coordinates.
inline QPoint pageElementCentre(KelvoClient::OAuthWebViewController* controller, QWidget* window, const char* id) {
    QVariant rect;
    bool got = false;
    controller->webView()->page()->runJavaScript(
        QStringLiteral("(function(){var r=document.getElementById('%1').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()")
            .arg(QLatin1String(id)),
        [&](const QVariant& v) {
            rect = v;
            got = true;
        });
    qtWaitFor([&] { return got; }, 10000);
    const QVariantList xy = rect.toList();
    if (xy.size() != 2) return {};
    return controller->webView()->mapTo(window, QPoint(int(xy[0].toDouble()), int(xy[1].toDouble())));
}

// Types the test account's credentials into the page and submits them, as a user does.
inline void typeTestAccountCredentials(KelvoClient::OAuthWebViewController* controller, QWidget* window, const QString& artifacts) {
    const QPoint field = pageElementCentre(controller, window, "username");
    ASSERT_FALSE(field.isNull());
    const QString id = QString::number(window->winId());
    const QString xdotool = QStringLiteral("xdotool");
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}));
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(field.x()),
                                         QString::number(field.y()), QStringLiteral("click"), QStringLiteral("1")}));
    qtRunFor(300);
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                                         QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_USER"))}));
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("key"), QStringLiteral("Tab")}));
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                                         QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_PASSWORD"))}));
    qtRunFor(300);
    screenshotStep(artifacts, "2-typed");
    ASSERT_TRUE(runDesktopTool(xdotool, {QStringLiteral("key"), QStringLiteral("Return")}));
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
