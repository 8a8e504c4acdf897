// ExternalUserAgentMacOS: the OAuth client's user agent inside the application's own window.
// It shows the authorisation page in an OAuthWebViewController, resumes the flow with the
// redirect it catches and fails it as cancelled by the user when the window is closed.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>

#include "linux/oauth_external_user_agent.h"

namespace KelvoClient {

class OAuthWebViewController;

class ExternalUserAgentMacOS : public OAuthExternalUserAgent,
                               public std::enable_shared_from_this<ExternalUserAgentMacOS> {
public:
    static constexpr const char* kRedirectScheme = "skyvane";
    static constexpr const char* kRedirectURL = "skyvane://oauth-callback";

    // Registers the redirect's scheme with the web engine: call before the QApplication exists.
    static void registerRedirectScheme();

    // Made with std::make_shared: the page's callbacks hold the agent.
    explicit ExternalUserAgentMacOS(QWidget* presentingWindow);

    bool present(const OAuthAuthorizationRequest& request,
                 const std::shared_ptr<OAuthAuthorizationFlowSession>& session) override;
    // Calls `completion` at once; the page stays until the window is closed.
    void dismiss(bool animated, std::function<void()> completion) override;

    // Makes a new web view controller for `url` the content of `window` and brings it to the
    // front; returns the window.
    QWidget* authorizeEmbedded(QWidget* window, const QUrl& url);
    OAuthWebViewController* presentableAuthorizeViewController(const QUrl& url);

    bool externalUserAgentFlowInProgress() const { return externalUserAgentFlowInProgress_; }
    QWidget* presentingWindow() const { return presentingWindow_; }

private:
    QPointer<QWidget> presentingWindow_;
    bool externalUserAgentFlowInProgress_ = false;
    std::weak_ptr<OAuthAuthorizationFlowSession> session_;
};

}  // namespace KelvoClient
