// labels: app desktop slow
// desktop-env: --xvfb
// The sign-in web view and its user agent for real under Xvfb: a local page that a user fills in
// with xdotool and that redirects (302 or script) to the intercept URL, the window's close, the
// application's quit with the page open, an unreachable server and the escaped error page.
// Screenshots in test-artifacts/.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QProgressBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

#include "app_notification_center.h"
#include "auth_error.h"
#include "external_user_agent_macos.h"
#include "oauth_web_view_controller.h"
#include "window_factory.h"
#include "tests/platform/linux/KelvoClient/sign_in_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_widgets_test_application.h"
#include "utils/linux/log_wrapper.h"

using namespace KelvoClient;

// The redirect scheme is registered in the test application's setup callback, ahead of every web
// view the tests create.
VELMORA_QT_WIDGETS_TEST_APPLICATION([] { ExternalUserAgentMacOS::registerRedirectScheme(); });

namespace {

constexpr const char* kRedirect = "skyvane://oauth-callback?code=c0de%2B1&state=st4te";

// A loopback HTTP server with the pages of the test: "/" a sign-in form, POST "/login" a 302 to
// the redirect when the fields hold tester/secret, "/script" a page whose script navigates there.
class LocalPageServer {
public:
    // Port 0 lets the system pick a free port; url() reads it back from the server.
    LocalPageServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Drains every pending connection. Each socket is served when data arrives and deleted
            // later once it disconnects.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const char* path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path)));
    }
    QByteArray lastLoginBody;

private:
    // Bytes collect per socket across readyRead calls. It returns early until the headers and
    // Content-Length bytes of body have arrived, then answers once and closes the connection.
    void serve(QTcpSocket* socket) {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        const QByteArray head = buffer.left(headerEnd);
        qsizetype length = 0;
        // The header name is matched case-insensitively, and "content-length:" is 15 characters
        // long, so mid(15) is the value: "Content-Length: 31" gives 31.
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        // With the headers ending at 100 and a length of 31, the request is complete at 100 + 4 +
        // 31 = 135 bytes.
        if (buffer.size() < headerEnd + 4 + length) return;
        const QByteArray body = buffer.mid(headerEnd + 4, length);
        // The request line splits into method, path and version; value() yields an empty array for
        // a missing part.
        const QList<QByteArray> request = head.left(head.indexOf('\r')).split(' ');
        buffers_.remove(socket);
        QByteArray path = request.value(1);
        // The query is cut off, so "/script?x" still matches "/script".
        if (path.contains('?')) path.truncate(path.indexOf('?'));
        QByteArray answer;
        if (request.value(0) == "POST" && path == "/login") {
            lastLoginBody = body;
            // Only this exact form-encoded body counts as a correct sign-in; anything else gets
            // the "wrong" page.
            if (body == "username=tester&password=secret")
                answer = "HTTP/1.1 302 Found\r\nLocation: " + QByteArray(kRedirect) + "\r\nContent-Length: 0\r\n";
            else
                answer = page("<p id=wrong>Wrong user name or password.</p>");
        } else if (path == "/script") {
            answer = page("<p>Redirecting</p><script>setTimeout(function(){location.href='" + QByteArray(kRedirect) +
                          "';},200);</script>");
        } else {
            answer = page(
                "<form method=post action=/login>"
                "<input id=username name=username autofocus style='position:absolute;left:20px;top:20px;width:300px;height:40px'>"
                "<input id=password name=password type=password style='position:absolute;left:20px;top:80px;width:300px;height:40px'>"
                "<button id=sign-in type=submit style='position:absolute;left:20px;top:140px'>Sign in</button></form>");
        }
        // `answer` holds the status line and headers without the blank line that ends them. That
        // line is added here, then the body from page(). The body is cleared afterwards so a later
        // 302 sends none.
        socket->write(answer + "Connection: close\r\n\r\n" + pageBody_);
        pageBody_.clear();
        socket->disconnectFromHost();
    }
    // Stores the HTML in pageBody_ and returns headers giving its length, so serve must call it
    // before writing.
    QByteArray page(const QByteArray& content) {
        pageBody_ = "<!doctype html><html><head><title>Sign in</title></head><body style='margin:0'>" + content + "</body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               QByteArray::number(pageBody_.size()) + "\r\n";
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QByteArray pageBody_;
};

// The flow as the user agent sees it: records what the agent did with it.
class RecordingSession : public OAuthAuthorizationFlowSession {
public:
    // Returning true accepts every URL; the vector lets tests count them.
    bool resumeExternalUserAgentFlowWithURL(const QUrl& url) override {
        resumed.push_back(url);
        return true;
    }
    void failExternalUserAgentFlowWithError(const OAuthFailure& error) override { failures.push_back(error); }
    std::vector<QUrl> resumed;
    std::vector<OAuthFailure> failures;
};

// toPlainText answers through a callback; this waits for it, and returns an empty string when the
// wait runs out.
QString pageText(QWebEnginePage* page) {
    QString text;
    bool done = false;
    page->toPlainText([&](const QString& t) {
        text = t;
        done = true;
    });
    qtWaitFor([&] { return done; }, 10000);
    return text;
}

class OAuthWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_SKIP_WITHOUT_DISPLAY();
        log_ = LogCapture::install();
        artifacts_ = testArtifactsDir(QStringLiteral("oauth_web_view_controller"));
        window_ = makeSetupWindow();
    }
    // The window goes first and events run, so lines logged while it is destroyed are captured
    // before the scan.
    void TearDown() override {
        window_.reset();
        qtRunFor(100);
        // Neither the code nor the state of a redirect reaches the log.
        if (log_)
            for (const auto& line : log_->lines()) {
                EXPECT_EQ(line.text.find("c0de"), std::string::npos) << line.text;
                EXPECT_EQ(line.text.find("st4te"), std::string::npos) << line.text;
            }
    }

    void screenshot(const char* step) { screenshotStep(artifacts_, step); }

    // Shows the page of `url` in `window` (null: the fixture's) through a user agent for a
    // recording session.
    OAuthWebViewController* present(const QUrl& url, QWidget* window = nullptr) {
        if (!window) window = window_.get();
        agent_ = std::make_shared<ExternalUserAgentMacOS>(window);
        session_ = std::make_shared<RecordingSession>();
        // The same url fills both entries of the first argument. The redirect is the agent's own
        // kRedirectURL, with "code" as the response type.
        OAuthAuthorizationRequest request({url, url}, QStringLiteral("client"), {QStringLiteral("travo")},
                                          QUrl(QString::fromLatin1(ExternalUserAgentMacOS::kRedirectURL)),
                                          QStringLiteral("code"), {});
        // The agent puts an OAuthWebViewController into the window, and the test finds it there as
        // a child.
        EXPECT_TRUE(agent_->present(request, session_));
        auto* controller = window->findChild<OAuthWebViewController*>();
        EXPECT_NE(controller, nullptr);
        return controller;
    }

    // The page counts as loaded once the loading indicator is hidden.
    bool waitForPage(OAuthWebViewController* controller, int ms = 30000) {
        return qtWaitFor([&] { return !controller->isLoadingIndicatorShown(); }, ms);
    }

    // The page of `url` shown and loaded in a new setup window of `factory`; null when it was not.
    OAuthWebViewController* presentInSetupWindow(AppWindowFactory& factory, const QUrl& url) {
        // "LoginWindowID" is the object name the login test sees on the setup window.
        QWidget* setup = factory.instantiateController("LoginWindowID");
        OAuthWebViewController* controller = setup ? present(url, setup) : nullptr;
        // Null as soon as any step fails: no window, no controller, a view never loaded, or a page
        // that never finished.
        if (!controller || !qtWaitFor([&] { return controller->isViewLoaded(); }, 5000) || !waitForPage(controller))
            return nullptr;
        return controller;
    }

    // "page" and "profile" in the order the controller's page and its profile are destroyed.
    static std::shared_ptr<std::vector<std::string>> recordReleases(OAuthWebViewController* controller) {
        // The lambdas hold copies of the shared_ptr, so the record outlives the controller and its
        // page.
        auto released = std::make_shared<std::vector<std::string>>();
        QWebEnginePage* page = controller->webView()->page();
        QObject::connect(page, &QObject::destroyed, [released] { released->push_back("page"); });
        QObject::connect(page->profile(), &QObject::destroyed, [released] { released->push_back("profile"); });
        return released;
    }

    std::shared_ptr<LogCapture> log_;
    QString artifacts_;
    std::unique_ptr<QMainWindow> window_;
    std::shared_ptr<ExternalUserAgentMacOS> agent_;
    std::shared_ptr<RecordingSession> session_;
};

TEST_F(OAuthWebViewControllerTest, UserSignsInAndTheRedirectResumesTheFlowOnce) {
    LocalPageServer server;
    OAuthWebViewController* controller = present(server.url("/"));
    ASSERT_TRUE(controller);
    EXPECT_TRUE(agent_->externalUserAgentFlowInProgress());
    EXPECT_EQ(window_->centralWidget(), controller);
    EXPECT_TRUE(controller->isLoadingIndicatorShown());
    screenshot("1-spinner");
    ASSERT_TRUE(waitForPage(controller));
    // The form has its fields laid out only once the page has painted.
    qtRunFor(500);
    screenshot("2-page");

    // xdotool targets the window by its native id.
    const QString id = QString::number(window_->winId());
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}));
    // The point 100,40 lies inside the username field's box, which the form places 20 to 320
    // across and 20 to 60 down.
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                                                          QStringLiteral("100"), QStringLiteral("40"), QStringLiteral("click"), QStringLiteral("1")}));
    qtRunFor(300);
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("tester")}));
    // Tab moves from the username field to the password field.
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Tab")}));
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("secret")}));
    qtRunFor(300);
    screenshot("3-typed");
    // Return submits the form; the server answers tester/secret with a 302 to kRedirect.
    ASSERT_TRUE(runDesktopTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}));

    // On a timeout, the body the server last received is printed to show what was posted.
    ASSERT_TRUE(qtWaitFor([&] { return !session_->resumed.empty(); }, 30000)) << server.lastLoginBody.toStdString();
    // Waits longer so a second resume, if any, would be counted.
    qtRunFor(1000);
    screenshot("4-redirected");
    ASSERT_EQ(session_->resumed.size(), 1u);
    EXPECT_EQ(session_->resumed[0], QUrl(QString::fromLatin1(kRedirect)));
    // The query stays fully encoded; %2B is not turned into '+'.
    EXPECT_EQ(session_->resumed[0].query(QUrl::FullyEncoded), QStringLiteral("code=c0de%2B1&state=st4te"));
    EXPECT_TRUE(session_->failures.empty());
    // The redirect's decision line names the address and the query's length only.
    const auto texts = log_->texts(LogWrapper::kModule);
    // The query "code=c0de%2B1&state=st4te" is 5 + 8 + 1 + 6 + 5 = 25 characters, which is all the
    // line tells of it.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "OAuthWebViewController: webView:decidePolicyFor: url:skyvane://oauth-callback (query: 25 characters)"),
              texts.end());
    // A second presentation on the same agent is refused.
    OAuthAuthorizationRequest again({server.url("/"), server.url("/")}, QStringLiteral("client"), {}, QUrl(), QStringLiteral("code"), {});
    // The agent already has a flow in progress, so a second request is refused.
    EXPECT_FALSE(agent_->present(again, session_));
}

TEST_F(OAuthWebViewControllerTest, ScriptNavigationToTheRedirectIsCaught) {
    LocalPageServer server;
    OAuthWebViewController* controller = present(server.url("/script"));
    ASSERT_TRUE(controller);
    // The page's script navigates to the redirect after 200 ms, with no user input.
    ASSERT_TRUE(qtWaitFor([&] { return !session_->resumed.empty(); }, 30000));
    qtRunFor(500);
    ASSERT_EQ(session_->resumed.size(), 1u);
    EXPECT_EQ(session_->resumed[0], QUrl(QString::fromLatin1(kRedirect)));
}

TEST_F(OAuthWebViewControllerTest, ClosingTheWindowCancelsTheFlowAndClosesIt) {
    LocalPageServer server;
    OAuthWebViewController* controller = present(server.url("/"));
    ASSERT_TRUE(controller);
    ASSERT_TRUE(waitForPage(controller));
    screenshot("1-page");
    // Closing the window cancels the flow, with the general domain, kUserCanceled and "User
    // Cancelled".
    window_->close();
    qtRunFor(200);
    ASSERT_EQ(session_->failures.size(), 1u);
    EXPECT_EQ(session_->failures[0].domain, OAuthFailure::Domain::general);
    EXPECT_EQ(session_->failures[0].code, OAuthFailure::kUserCanceled);
    EXPECT_EQ(session_->failures[0].description, QStringLiteral("User Cancelled"));
    EXPECT_FALSE(window_->isVisible());
    EXPECT_TRUE(session_->resumed.empty());
}

// The setup window closed, or the program's quit (QApplication::quit, which ends the event loop)
// with the window open: the page goes before its profile, then the window, and the flow is
// cancelled once.
TEST_F(OAuthWebViewControllerTest, ClosingTheSetupWindowReleasesPageThenProfileAndTheWindow) {
    // Each pass gets its own server and factory, first closing the window, then quitting.
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "close");
        LocalPageServer server;
        AppWindowFactory factory({});
        QPointer<OAuthWebViewController> controller = presentInSetupWindow(factory, server.url("/"));
        ASSERT_TRUE(controller);
        // QPointer turns null when its object is destroyed, which shows whether the window and
        // controller went away.
        QPointer<QWidget> setup = controller->window();
        const auto released = recordReleases(controller);
        // `guard` is the observer context for this pass only, so the counter is not reached after
        // the pass ends.
        QObject guard;
        int closedPosts = 0;
        AppNotificationCenter::defaultCenter().addObserver("SetupWindowClosed", &guard, [&](const QVariant&) { ++closedPosts; });

        if (quit) {
            // The quit is queued so exec() starts and then returns 0 right away; by then the
            // window must already be gone.
            QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
            EXPECT_EQ(QApplication::exec(), 0);
            EXPECT_TRUE(setup.isNull()) << "left after the event loop";
        } else {
            setup->close();
            ASSERT_TRUE(qtWaitFor([&] { return setup.isNull(); }, 5000));
        }
        EXPECT_TRUE(controller.isNull());
        // The page is destroyed before its profile.
        EXPECT_EQ(*released, (std::vector<std::string>{"page", "profile"}));
        EXPECT_EQ(closedPosts, 1);
        ASSERT_EQ(session_->failures.size(), 1u);
        EXPECT_EQ(session_->failures[0].code, OAuthFailure::kUserCanceled);
    }
}

TEST_F(OAuthWebViewControllerTest, WithoutOnWillCancelTheCloseIsRefused) {
    // This controller has no start URL and no agent, so it shows a page saying so.
    auto* controller = new OAuthWebViewController;
    window_->setCentralWidget(controller);
    int cancels = 0;
    controller->onWillCancel = [&] { ++cancels; };
    window_->show();
    ASSERT_TRUE(waitForPage(controller));
    EXPECT_EQ(pageText(controller->webView()->page()), QStringLiteral("There is no `startURL`"));
    // With onWillCancel set, the close calls it once and the window stays open.
    window_->close();
    qtRunFor(100);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(OAuthWebViewControllerTest, UnreachableServerEndsTheSpinnerWithTheErrorPage) {
    // Port 1 of loopback: nothing listens, the connection is refused before anything is shown.
    OAuthWebViewController* controller = present(QUrl(QStringLiteral("http://127.0.0.1:1/auth?state=x")));
    ASSERT_TRUE(controller);
    QString shown;
    // The controller emits the message it puts on its error page, and the test waits for it.
    QObject::connect(controller, &OAuthWebViewController::errorPageShown, [&](const QString& m) { shown = m; });
    screenshot("1-spinner");
    ASSERT_TRUE(qtWaitFor([&] { return !shown.isEmpty(); }, 30000));
    EXPECT_FALSE(controller->isLoadingIndicatorShown());
    qtRunFor(500);
    screenshot("2-error-page");
    // The page shows exactly the emitted message.
    EXPECT_EQ(pageText(controller->webView()->page()), shown);
    EXPECT_TRUE(session_->resumed.empty());
    // The error page neither resumes nor fails the flow.
    EXPECT_TRUE(session_->failures.empty());
}

// With the out-of-band intercept string, a page title of "Success code=..." becomes a loopback
// redirect; "&amp;" is read as "&". A bare "Success", or a title with a space in its query,
// reveals the page instead.
TEST_F(OAuthWebViewControllerTest, OutOfBandTitleBecomesTheLoopbackRedirect) {
    struct Case {
        const char* title;
        const char* intercepted;  // empty: the page is revealed instead
    } cases[] = {
        {"Success code=1&amp;state=2", "http://localhost/?code=1&state=2"},
        {"Success", ""},
        {"Success code=a b", ""},  // no URL: logged, revealed
    };
    for (const auto& c : cases) {
        auto* controller = new OAuthWebViewController;
        window_->setCentralWidget(controller);
        controller->setInterceptURLString(QStringLiteral("urn:ietf:wg:oauth:2.0:oob"));
        std::vector<QUrl> seen;
        controller->onIntercept = [&](const QUrl& url) {
            seen.push_back(url);
            return true;
        };
        bool revealed = false;
        QObject::connect(controller, &OAuthWebViewController::pageRevealed, [&] { revealed = true; });
        // A data URL whose percent-encoded title is the case's title, followed by a one-letter
        // body.
        controller->setStartURL(QUrl(QStringLiteral("data:text/html,<title>") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(c.title))) +
                                     QStringLiteral("</title>x")));
        window_->show();
        // Either outcome, an intercepted URL or a revealed page, ends the wait.
        ASSERT_TRUE(qtWaitFor([&] { return revealed || !seen.empty(); }, 20000)) << c.title;
        if (*c.intercepted) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], QUrl(QString::fromLatin1(c.intercepted)));
            // After an interception the spinner stays up; a revealed page hides it.
            EXPECT_TRUE(controller->isLoadingIndicatorShown());
        } else {
            EXPECT_TRUE(seen.empty()) << c.title;
            EXPECT_FALSE(controller->isLoadingIndicatorShown());
        }
        // Hidden before the next case puts a new controller into the same window.
        window_->hide();
    }
}

TEST_F(OAuthWebViewControllerTest, ErrorPageShowsMarkupAsText) {
    auto* controller = new OAuthWebViewController;
    window_->setCentralWidget(controller);
    window_->show();
    qtRunFor(200);
    // The message mixes tags, a script, an ampersand and quotes, which the error page must show as
    // plain text.
    const QString message = QStringLiteral("<b>bold</b> <script>document.title='pwned'</script> & \"q\"");
    controller->showErrorPage(message);
    qtRunFor(1000);
    screenshot("1-error-page");
    EXPECT_EQ(pageText(controller->webView()->page()), message);
    // The script in the message must not run, so the title never becomes its value.
    EXPECT_NE(controller->webView()->title(), QStringLiteral("pwned"));
}

}  // namespace
