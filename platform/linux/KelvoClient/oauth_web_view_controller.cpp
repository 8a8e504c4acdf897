// The sign-in web view.
#include "oauth_web_view_controller.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "linux/url_log_text.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

namespace {

constexpr int kErrAborted = -3;  // the web engine's code for a load that was cancelled

bool isOutOfBand(const std::optional<QUrl>& intercept) {
    // Only an intercept of the out-of-band form (the urn scheme with an ietf:wg:oauth:2.0:oob
    // path) makes didFinishNavigation read the result from the page title.
    return intercept && intercept->scheme() == u"urn" && intercept->path().startsWith(u"ietf:wg:oauth:2.0:oob");
}

// Schemes the web engine serves itself; a handler is installed only for others.
bool isBuiltInScheme(const QString& scheme) {
    // The comparison is case-sensitive. The caller passes a scheme taken from QUrl, which is
    // already lower-case.
    static const char* const builtIn[] = {"http", "https", "file", "data", "about", "blob", "qrc", "ws", "wss", "javascript"};
    for (const char* s : builtIn)
        if (scheme == QLatin1String(s)) return true;
    return false;
}

}  // namespace

// Asks the controller about every navigation.
class OAuthWebViewController::Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, OAuthWebViewController* owner) : QWebEnginePage(profile, owner), owner_(owner) {}

protected:
    // The navigation type and main-frame flag are ignored, so every navigation, subframes
    // included, goes through the same policy.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return owner_->decidePolicyForNavigation(url);
    }

private:
    OAuthWebViewController* owner_;
};

// Sees requests of the intercept scheme that reach the network stack (a server's redirect,
// a script's navigation); nothing is ever served for them.
class OAuthWebViewController::SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit SchemeHandler(OAuthWebViewController* owner) : QWebEngineUrlSchemeHandler(owner), owner_(owner) {}

    // The job fails at once, so the engine shows nothing for the scheme. The URL reaches the
    // policy on a later turn of the event loop, and the QPointer drops it if the controller is
    // gone by then.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        QPointer<OAuthWebViewController> owner = owner_;
        QTimer::singleShot(0, owner_, [owner, url] {
            if (owner) owner->schemeRequest(url);
        });
    }

private:
    OAuthWebViewController* owner_;
};

void OAuthWebViewController::registerInterceptScheme(const QByteArray& scheme) {
    // A name that is already registered is not registered again.
    if (QWebEngineUrlScheme::schemeByName(scheme).name() == scheme) return;
    QWebEngineUrlScheme s(scheme);
    s.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    s.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(s);
}

OAuthWebViewController::OAuthWebViewController(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("OAuthWebViewController"));
}

OAuthWebViewController::~OAuthWebViewController() {
    // The page goes before its profile.
    delete webView_;
    delete page_;
    delete profile_;
}

// A null value clears the intercept, and the policy then lets every navigation through.
void OAuthWebViewController::setInterceptURLString(std::optional<QString> text) {
    if (!text) {
        interceptURLString_.reset();
        interceptComponents_.reset();
        return;
    }
    // StrictMode rejects malformed text instead of repairing it. Text without a scheme is refused
    // too, because both the policy and the scheme handler key on the scheme.
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        LogWrapper::LOG4VM_ERROR("OAuthWebViewController: Failed to parse URL " + text->toStdString() + ", discarding");
        interceptURLString_.reset();
        return;
    }
    // The parts come from the text as written, not from the parsed URL, and matchesIntercept
    // compares them exactly.
    interceptParts_ = interceptParts(*text);
    interceptURLString_ = std::move(text);
    interceptComponents_ = url;
    // If the view is already loaded, a new scheme gets its handler now; otherwise loadView
    // installs it.
    installSchemeHandler();
}

void OAuthWebViewController::setStartURL(std::optional<QUrl> url) {
    const bool hadValue = startURL_.has_value();
    startURL_ = std::move(url);
    if (!startURL_) return;
    // Only the first start URL loads at once on a loaded view. A later change waits for
    // viewWillAppear, which loads only when there is no back history.
    if (!hadValue && isViewLoaded()) loadURL(*startURL_);
}

void OAuthWebViewController::loadView() {
    // showEvent calls this on every show, but the view is built only once.
    if (isViewLoaded()) return;
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: loadView:");
    resize(kWidth, kHeight);
    layout_ = new QGridLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);

    // A profile without a storage name keeps everything in memory.
    profile_ = new QWebEngineProfile(this);
    page_ = new Page(profile_, this);
    // The engine shows no error pages of its own, so showErrorPage is the only source of error
    // text.
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    connect(page_, &QWebEnginePage::loadingChanged, this, &OAuthWebViewController::loadingChanged);
    webView_ = new QWebEngineView(this);
    webView_->setObjectName(QStringLiteral("webView"));
    webView_->setPage(page_);
    layout_->addWidget(webView_, 0, 0);
    // The handler needs the profile, so a scheme set before the first show is installed here.
    installSchemeHandler();
    showLoadingIndicator();
}

QWidget* OAuthWebViewController::loadingView() {
    auto* container = new QWidget(this);
    container->setObjectName(QStringLiteral("loadingView"));
    container->setAutoFillBackground(true);
    auto* spinner = new QProgressBar(container);
    spinner->setObjectName(QStringLiteral("progressIndicator"));
    spinner->setRange(0, 0);  // busy
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    auto* centre = new QGridLayout(container);
    centre->addWidget(spinner, 0, 0, Qt::AlignCenter);
    // hideLoadingIndicator and isLoadingIndicatorShown treat this pointer as the "spinner shown"
    // flag.
    progressIndicator_ = spinner;
    return container;
}

void OAuthWebViewController::showLoadingIndicator() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: showLoadingIndicator:");
    if (!layout_) return;
    // A second call replaces the overlay instead of stacking another one.
    if (loadingOverlay_) {
        delete loadingOverlay_;
        progressIndicator_ = nullptr;
    }
    loadingOverlay_ = loadingView();
    layout_->addWidget(loadingOverlay_, 0, 0);  // above the web view
    loadingOverlay_->raise();
    loadingOverlay_->show();
}

void OAuthWebViewController::hideLoadingIndicator() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: hideLoadingIndicator:");
    // A second hide does nothing, because the pointer is already null.
    if (!progressIndicator_) return;
    progressIndicator_ = nullptr;
    if (loadingOverlay_) {
        loadingOverlay_->hide();
        loadingOverlay_->deleteLater();
        loadingOverlay_ = nullptr;
    }
}

void OAuthWebViewController::loadURL(const QUrl& url) {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: loadURL:");
    // With no view yet the URL is dropped; viewWillAppear loads the start URL once the view
    // exists.
    if (!webView_) return;
    webView_->load(QWebEngineHttpRequest(url));
    // The start page gets 60 s, like a request of its own.
    if (!startTimeout_) {
        // The timer is created once and restarted on every load, so each load gets the full 60 s.
        startTimeout_ = new QTimer(this);
        startTimeout_->setSingleShot(true);
        connect(startTimeout_, &QTimer::timeout, this, [this] {
            // Only a load that is still running is stopped and replaced by the error page.
            if (!page_->isLoading()) return;
            page_->triggerAction(QWebEnginePage::Stop);
            showErrorPage(tr("The request timed out."));
        });
    }
    startTimeout_->start(kStartRequestTimeoutMs);
}

void OAuthWebViewController::showEvent(QShowEvent* event) {
    // The order is: build the view, start the load, let the widget show, then watch the window it
    // ended up in.
    loadView();
    viewWillAppear();
    QWidget::showEvent(event);
    viewDidAppear();
}

void OAuthWebViewController::viewWillAppear() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: viewWillAppear:");
    // Back history means this view has already navigated, so showing it again keeps the current
    // page instead of reloading the start URL.
    if (webView_->history()->canGoBack()) return;
    if (startURL_) {
        loadURL(*startURL_);
    } else {
        webView_->setHtml(QStringLiteral("There is no `startURL`"));
    }
}

void OAuthWebViewController::viewDidAppear() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: viewDidAppear:");
    // The top-level window can change between shows, so the filter moves to the current one and
    // its close requests keep reaching eventFilter.
    QWidget* shown = window();
    if (shown == observedWindow_) return;
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    observedWindow_ = shown;
    if (shown) shown->installEventFilter(this);
}

OAuthWebViewController::InterceptParts OAuthWebViewController::interceptParts(const QString& text) {
    InterceptParts parts;
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) return parts;
    parts.scheme = text.left(colon);
    QString rest = text.mid(colon + 1);
    const qsizetype end = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0) rest.truncate(end);
    if (rest.startsWith(u"//")) {
        rest.remove(0, 2);
        const qsizetype slash = rest.indexOf(u'/');
        QString authority = slash < 0 ? rest : rest.left(slash);
        rest = slash < 0 ? QString() : rest.mid(slash);
        const qsizetype at = authority.lastIndexOf(u'@');
        if (at >= 0) authority.remove(0, at + 1);
        const qsizetype port = authority.lastIndexOf(u':');
        // A ']' after the last colon means the colon is inside an IPv6 literal: "[::1]" is kept
        // whole, while "[::1]:80" is cut to "[::1]".
        if (port >= 0 && !authority.mid(port).contains(u']')) authority.truncate(port);
        parts.host = authority;
    }
    parts.path = rest;
    return parts;
}

bool OAuthWebViewController::matchesIntercept(const QUrl& url, const InterceptParts& intercept) {
    if (url.scheme() != intercept.scheme) return false;
    // QUrl returns the host lower-cased, and it is compared with the intercept's host as written.
    if (url.host(QUrl::FullyEncoded) != intercept.host) return false;
    const QString a = url.path(QUrl::FullyEncoded);
    const QString& b = intercept.path;
    return a == b || (a + b) == u"/";
}

bool OAuthWebViewController::decidePolicyForNavigation(const QUrl& url) {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: webView:decidePolicyFor: url:" + urlLogText(url));
    // This is recorded before any early return, so schemeRequest can skip a URL this policy has
    // already seen.
    lastDecidedUrl_ = url;
    if (!onIntercept) return true;
    if (url.isEmpty() || !url.isValid()) return true;
    if (!interceptComponents_) return true;
    if (!matchesIntercept(url, interceptParts_)) return true;
    // The navigation is cancelled only when onIntercept reports that it handled the URL.
    return !onIntercept(url);
}

void OAuthWebViewController::schemeRequest(const QUrl& url) {
    // A redirect to the intercept scheme can reach both the page's policy and the scheme handler.
    // This check stops onIntercept from running twice for the same URL.
    if (url == lastDecidedUrl_) return;
    decidePolicyForNavigation(url);
}

void OAuthWebViewController::installSchemeHandler() {
    if (!profile_ || !interceptComponents_) return;
    const QByteArray scheme = interceptComponents_->scheme().toLatin1();
    // Schemes the engine serves itself cannot take a handler, and an unchanged scheme keeps the
    // handler it already has.
    if (scheme.isEmpty() || scheme == handledScheme_ || isBuiltInScheme(interceptComponents_->scheme())) return;
    if (!schemeHandler_) schemeHandler_ = new SchemeHandler(this);
    // Only one scheme is handled at a time: the previous scheme is removed, and the same handler
    // object serves the new one.
    if (!handledScheme_.isEmpty()) profile_->removeUrlScheme(handledScheme_);
    profile_->installUrlSchemeHandler(scheme, schemeHandler_);
    handledScheme_ = scheme;
}

void OAuthWebViewController::loadingChanged(const QWebEngineLoadingInfo& info) {
    // Any status other than a start ends the 60 s wait.
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus && startTimeout_) startTimeout_->stop();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        didFinishNavigation();
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
        break;
    }
    // An HTTP error status still shows the server's page.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        didFinishNavigation();
        return;
    }
    LogWrapper::LOG4VM_ERROR("OAuthWebViewController: webView:didFail: ");
    // A stop or an aborted load gets no error page here. A stop made by the timer has already
    // shown its own error page.
    if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || info.errorCode() == kErrAborted) return;
    // Also for a load that failed before anything was shown: the spinner must not stay.
    showErrorPage(info.errorString().isEmpty() ? tr("The page could not be loaded.") : info.errorString());
}

void OAuthWebViewController::didFinishNavigation() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: webView:didFinish: interceptComponents: " +
                             (interceptComponents_ ? urlLogText(*interceptComponents_) : std::string("nil")));
    if (isOutOfBand(interceptComponents_)) {
        const QString title = webView_->title();
        if (title.startsWith(u"Success ")) {
            LogWrapper::LOG4VM_INFO("Creating redirect URL from document.title");
            QString queryParts = title;
            queryParts.remove(QStringLiteral("Success "));
            const QUrl redirect(QStringLiteral("http://localhost/?") + queryParts, QUrl::StrictMode);
            if (redirect.isValid()) {
                // Returning here skips reveal, so the spinner stays over the page while
                // onIntercept takes the result.
                if (onIntercept) onIntercept(redirect);
                return;
            }
            // The query parts may hold the code: only their length is logged.
            LogWrapper::LOG4VM_ERROR("Failed to create a URL with query parts \"(" + std::to_string(queryParts.size()) +
                                     " characters)\"");
        }
    }
    // Every other finished page is shown and the spinner removed, including one whose title gave
    // no valid URL.
    reveal();
}

void OAuthWebViewController::reveal() {
    hideLoadingIndicator();
    emit pageRevealed();
}

QString OAuthWebViewController::errorPageHtml(const QString& message) {
    return QStringLiteral("<p style=\"text-align:center;font:'helvetica neue', sans-serif;color:red\">") +
           message.toHtmlEscaped() + QStringLiteral("</p>");
}

void OAuthWebViewController::showErrorPage(const QString& message) {
    hideLoadingIndicator();
    // The view may not exist yet, but the signal still reports the message.
    if (webView_) webView_->setHtml(errorPageHtml(message));
    emit errorPageShown(message);
}

bool OAuthWebViewController::windowShouldClose() {
    LogWrapper::LOG4VM_DEBUG("OAuthWebViewController: windowShouldClose:");
    if (onWillCancel) {
        // While this flag is set, a closeWindow call from onWillCancel only marks the pending
        // close as accepted and does not start another close.
        inWillCancel_ = true;
        QPointer<OAuthWebViewController> self = this;
        onWillCancel();
        // onWillCancel may have deleted the controller, so no member is touched after that.
        if (!self) return false;
        inWillCancel_ = false;
    }
    // The profile lives in memory only. Clearing its cookies, cache and visited links here means a
    // later sign-in in the same controller starts without the earlier session's data.
    if (profile_) {
        profile_->clearHttpCache();
        profile_->clearAllVisitedLinks();
        profile_->cookieStore()->deleteAllCookies();
    }
    // Whether the window actually closes depends on closeAccepted_, which only closeWindow sets.
    return false;
}

void OAuthWebViewController::closeWindow() {
    // A close event is already being filtered, so marking it accepted lets that event through
    // instead of sending a second one.
    if (inWillCancel_) {
        closeAccepted_ = true;
        return;
    }
    QWidget* shown = window();
    if (!shown) return;
    // The flag makes eventFilter pass this close without calling windowShouldClose.
    bypassClose_ = true;
    shown->close();
    bypassClose_ = false;
}

bool OAuthWebViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == observedWindow_ && event->type() == QEvent::Close && !bypassClose_) {
        // This is reset first, so an acceptance left over from an earlier request cannot carry
        // into this one.
        closeAccepted_ = false;
        QPointer<OAuthWebViewController> self = this;
        windowShouldClose();
        // If the controller is gone, the close event is passed on untouched.
        if (!self) return false;
        if (closeAccepted_) {
            closeAccepted_ = false;
            return false;
        }
        // Unless closeWindow accepted it during onWillCancel, the close is refused and the window
        // stays open for the owner to close later.
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace KelvoClient
