// The embedded user agent of the sign-in.
#include "external_user_agent_macos.h"

#include <QLayout>
#include <QMainWindow>
#include <QVBoxLayout>

#include "auth_error.h"
#include "linux/oauth_authorization_service.h"
#include "linux/url_log_text.h"
#include "oauth_web_view_controller.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

namespace {

// Replaces what `window` shows by `content`.
void setWindowContent(QWidget* window, QWidget* content) {
    // A QMainWindow takes the page as its central widget; any other window gets a margin-free
    // vertical layout that holds only the page.
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        main->setCentralWidget(content);  // deletes the previous one
        return;
    }
    QLayout* layout = window->layout();
    if (!layout) {
        layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Old layout items are taken out and their widgets hidden but not deleted, so they stay alive
    // as children of the window.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) old->hide();
        delete item;
    }
    layout->addWidget(content);
}

}  // namespace

void ExternalUserAgentMacOS::registerRedirectScheme() {
    OAuthWebViewController::registerInterceptScheme(kRedirectScheme);
}

ExternalUserAgentMacOS::ExternalUserAgentMacOS(QWidget* presentingWindow) : presentingWindow_(presentingWindow) {}

bool ExternalUserAgentMacOS::present(const OAuthAuthorizationRequest& request,
                                     const std::shared_ptr<OAuthAuthorizationFlowSession>& session) {
    LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: present");
    // A present call is refused while a flow is marked in progress or once the window is gone,
    // because the QPointer has gone null.
    if (externalUserAgentFlowInProgress_ || !presentingWindow_) return false;
    const QUrl url = request.externalUserAgentRequestURL();
    // An invalid or empty authorisation URL fails before any state changes.
    if (!url.isValid() || url.isEmpty()) return false;
    LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: present: url: " + urlLogText(url));
    externalUserAgentFlowInProgress_ = true;
    // Only a weak reference is kept, so the agent never keeps the flow session alive by itself.
    session_ = session;
    authorizeEmbedded(presentingWindow_, url);
    return true;
}

QWidget* ExternalUserAgentMacOS::authorizeEmbedded(QWidget* window, const QUrl& url) {
    LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: authorizeEmbedded:from window");
    OAuthWebViewController* controller = presentableAuthorizeViewController(url);
    setWindowContent(window, controller);
    window->show();
    window->raise();
    window->activateWindow();
    window->update();
    return window;
}

OAuthWebViewController* ExternalUserAgentMacOS::presentableAuthorizeViewController(const QUrl& url) {
    LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: presentableAuthorizeViewController:");
    auto* controller = new OAuthWebViewController;
    controller->setStartURL(url);
    controller->setInterceptURLString(QString::fromLatin1(kRedirectURL));
    // shared_from_this needs the agent to be owned by a shared_ptr; the intercept callback holds
    // it strongly, so the agent lives as long as that callback.
    std::shared_ptr<ExternalUserAgentMacOS> self = shared_from_this();
    controller->onIntercept = [self](const QUrl& redirect) {
        LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: presentableAuthorizeViewController: onIntercept: ");
        if (auto session = self->session_.lock())
            session->resumeExternalUserAgentFlowWithURL(redirect);
        else
            LogWrapper::LOG4VM_NOTICE("ExternalUserAgentMacOS: onIntercept: the sign-in has ended; the redirect is dropped");
        // The result is true even when the redirect was dropped because the session had ended.
        return true;
    };
    std::weak_ptr<ExternalUserAgentMacOS> weak = self;
    QPointer<OAuthWebViewController> shown = controller;
    // The cancel callback holds both the agent and the page weakly, so it does nothing once the
    // agent is gone.
    controller->onWillCancel = [weak, shown] {
        LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: presentableAuthorizeViewController: onWillCancel:");
        auto agent = weak.lock();
        if (!agent) return;
        if (auto session = agent->session_.lock())
            session->failExternalUserAgentFlowWithError(
                oauthFlowError(OAuthFailure::kUserCanceled, QStringLiteral("User Cancelled")));
        // The session is failed first and the window closed afterwards; if the window is already
        // gone, only the failure is reported.
        if (!agent->presentingWindow_) return;
        // While the page is the window's content, its controller lets this close through.
        if (shown && shown->window() == agent->presentingWindow_)
            shown->closeWindow();
        else
            agent->presentingWindow_->close();
    };
    return controller;
}

void ExternalUserAgentMacOS::dismiss(bool, std::function<void()> completion) {
    LogWrapper::LOG4VM_DEBUG("ExternalUserAgentMacOS: dismiss");
    if (completion) completion();
}

}  // namespace KelvoClient
