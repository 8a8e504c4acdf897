// OAuthWebViewController: the embedded browser of the sign-in. It shows the account service's
// pages in an off-the-record web view under a spinner until the first page has loaded, catches
// the redirect to the intercept URL (navigation policy and, for its scheme, a scheme handler),
// shows failed loads as an error page, and turns the window's close request into onWillCancel.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QProgressBar;
class QTimer;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QGridLayout;

namespace KelvoClient {

class OAuthWebViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 500;
    static constexpr int kStartRequestTimeoutMs = 60000;

    // Makes the web engine treat `scheme` as a path-syntax scheme whose requests a handler of ours
    // sees; must run before the QApplication is created.
    static void registerInterceptScheme(const QByteArray& scheme);

    explicit OAuthWebViewController(QWidget* parent = nullptr);
    ~OAuthWebViewController() override;

    bool nextActionForgetsTokens = false;
    QPointer<QWidget> windowController;
    std::optional<QString> email;

    // Called with the URL that ended the sign-in; true: handled, the navigation is cancelled.
    std::function<bool(const QUrl&)> onIntercept;
    // Called when the user asks to close the window; the owner ends the sign-in and closes it
    // with closeWindow(). It must not delete this controller at once (deleteLater).
    std::function<void()> onWillCancel;

    const std::optional<QString>& interceptURLString() const { return interceptURLString_; }
    void setInterceptURLString(std::optional<QString> text);
    const std::optional<QUrl>& interceptComponents() const { return interceptComponents_; }

    const std::optional<QUrl>& startURL() const { return startURL_; }
    void setStartURL(std::optional<QUrl> url);

    // The browser, made by loadView (on first show); null before.
    QWebEngineView* webView() const { return webView_; }
    bool isViewLoaded() const { return webView_ != nullptr; }
    void loadView();

    void showLoadingIndicator();
    void hideLoadingIndicator();
    bool isLoadingIndicatorShown() const { return progressIndicator_ != nullptr; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }

    // Shows `message` (escaped) as the page, in place of the spinner.
    void showErrorPage(const QString& message);
    static QString errorPageHtml(const QString& message);

    // Navigation policy for a request URL: false when the navigation is cancelled.
    bool decidePolicyForNavigation(const QUrl& url);
    // Scheme, host and path of the intercept as written, taken apart without normalising.
    struct InterceptParts {
        QString scheme, host, path;
    };
    static InterceptParts interceptParts(const QString& text);
    // Scheme, host and path equal texts, letter case counting (an empty path and "/" match);
    // query, fragment, port and user information ignored.
    static bool matchesIntercept(const QUrl& url, const InterceptParts& intercept);

    // The window's close request: onWillCancel, the website data wiped; always refuses (false).
    bool windowShouldClose();
    // Closes the window that shows the controller without asking onWillCancel; from inside
    // onWillCancel it lets the close request under way go through.
    void closeWindow();

signals:
    void pageRevealed();
    void errorPageShown(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Page;
    class SchemeHandler;

    void loadURL(const QUrl& url);
    void viewWillAppear();
    void viewDidAppear();
    QWidget* loadingView();
    void loadingChanged(const QWebEngineLoadingInfo& info);
    void didFinishNavigation();
    void reveal();
    void installSchemeHandler();
    // The scheme handler's request: the policy unless it has already decided this URL.
    void schemeRequest(const QUrl& url);

    std::optional<QString> interceptURLString_;
    std::optional<QUrl> interceptComponents_;
    InterceptParts interceptParts_;
    std::optional<QUrl> startURL_;

    QGridLayout* layout_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    Page* page_ = nullptr;
    QWebEngineView* webView_ = nullptr;
    SchemeHandler* schemeHandler_ = nullptr;
    QByteArray handledScheme_;
    QPointer<QWidget> loadingOverlay_;
    QProgressBar* progressIndicator_ = nullptr;
    QPointer<QWidget> observedWindow_;
    QUrl lastDecidedUrl_;
    QTimer* startTimeout_ = nullptr;
    bool inWillCancel_ = false;
    bool closeAccepted_ = false;
    bool bypassClose_ = false;
};

}  // namespace KelvoClient
