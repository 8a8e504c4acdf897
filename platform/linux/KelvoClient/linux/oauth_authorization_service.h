// Our OAuth 2.0 client's requests: the authorisation-code flow through an external user agent
// (redirect checked against the request's `state`, the code exchanged with its PKCE verifier)
// and the refresh of an authorisation state at the token endpoint. Every failure is reported as
// an OAuthFailure; each operation calls its completion exactly once.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "auth_error.h"
#include "linux/https_client.h"
#include "linux/oauth_auth_state.h"
#include "linux/oauth_authorization_request.h"
#include "linux/oauth_external_user_agent.h"

namespace KelvoClient {

// Codes of the flow's own (general) failures beyond OAuthFailure's.
namespace OAuthFlowCodes {
inline constexpr int kUserAgentRefused = -4;       // the user agent did not present the page
inline constexpr int kServerError = -6;            // the token endpoint's answer is no OAuth error
inline constexpr int kJSONDeserialization = -7;    // its success answer did not parse
inline constexpr int kRedirectStateMismatch = -12; // the redirect's `state` is not the request's
inline constexpr int kMissingCode = -13;
}  // namespace OAuthFlowCodes

// A failure of the flow's own domain.
OAuthFailure oauthFlowError(int code, QString description);

class OAuthAuthorizationService {
public:
    using StateCompletion = std::function<void(std::optional<OAuthAuthState> state, std::optional<OAuthFailure> error)>;

    // True once the sign-in may no longer exchange a code (asked when the redirect comes).
    using SignInOver = std::function<bool()>;

    // Presents the request in `agent` and, on its redirect, exchanges the code unless `over`
    // says the sign-in is over: then the redirect is dropped and the flow ends as cancelled.
    // The completion runs once, after the agent's dismiss. The handle stays usable (and
    // harmless) afterwards.
    static std::shared_ptr<OAuthAuthorizationFlowSession> presentAuthorizationRequest(
        const OAuthAuthorizationRequest& request, std::shared_ptr<OAuthExternalUserAgent> agent,
        std::shared_ptr<HttpsClient> https, StateCompletion completion, SignInOver over = {});

    // Asks the token endpoint for fresh tokens with the state's refresh token; the completion gets
    // the updated state, or the failure (an OAuth error answer as tokenEndpoint with its status,
    // together with the state marked as refused).
    static void refreshTokens(const std::shared_ptr<HttpsClient>& https, const OAuthAuthState& state,
                              StateCompletion completion);

    // The token endpoint's request: POST, form-encoded parameters, JSON answer.
    static HttpsRequest tokenRequest(const QUrl& endpoint, const OAuthParameters& parameters);
    // The token endpoint's answer read: the response, or the failure.
    static std::variant<OAuthTokenResponse, OAuthFailure> readTokenAnswer(const HttpsResult& result);
};

}  // namespace KelvoClient
