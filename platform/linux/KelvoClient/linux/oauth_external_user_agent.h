// Our OAuth 2.0 client: what it needs of an external user agent (shows the authorisation page,
// hands the redirect back) and the running flow that the agent resumes or fails.
#pragma once

#include <QUrl>

#include <functional>
#include <memory>

#include "linux/oauth_authorization_request.h"

namespace KelvoClient {

struct OAuthFailure;  // auth_error.h

class OAuthAuthorizationFlowSession {
public:
    virtual ~OAuthAuthorizationFlowSession() = default;
    // The redirect the user agent caught; false when the flow has ended or it is not the
    // flow's redirect URI. The flow goes on to the code exchange.
    virtual bool resumeExternalUserAgentFlowWithURL(const QUrl& url) = 0;
    // Ends the flow with `error`; nothing once the flow has ended.
    virtual void failExternalUserAgentFlowWithError(const OAuthFailure& error) = 0;
    // The redirect's code has gone to the token endpoint: the flow ends with that answer.
    virtual bool codeExchangeStarted() const { return false; }
};

class OAuthExternalUserAgent {
public:
    virtual ~OAuthExternalUserAgent() = default;
    // Shows the request's page; false when it cannot (the flow then fails).
    virtual bool present(const OAuthAuthorizationRequest& request,
                         const std::shared_ptr<OAuthAuthorizationFlowSession>& session) = 0;
    virtual void dismiss(bool animated, std::function<void()> completion) = 0;
};

}  // namespace KelvoClient
