// The authorisation-code flow and the token refresh.
#include "oauth_authorization_service.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrlQuery>

#include <variant>

#include "linux/url_log_text.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

namespace {

// Percent-encodes each name and value and joins the pairs with '&'; for example {grant_type,
// refresh_token}, {scope, "a b"} gives grant_type=refresh_token&scope=a%20b. An empty list gives
// an empty body.
QByteArray formBody(const OAuthParameters& parameters) {
    QByteArray body;
    for (const auto& [name, value] : parameters) {
        if (!body.isEmpty()) body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// One sign-in. It must already be owned by a shared_ptr before start is called, because start, the
// exchange and finish all use shared_from_this.
class FlowSession : public OAuthAuthorizationFlowSession, public std::enable_shared_from_this<FlowSession> {
public:
    FlowSession(OAuthAuthorizationRequest request, std::shared_ptr<OAuthExternalUserAgent> agent,
                std::shared_ptr<HttpsClient> https, OAuthAuthorizationService::StateCompletion completion,
                OAuthAuthorizationService::SignInOver over)
        : request_(std::move(request)), agent_(std::move(agent)), https_(std::move(https)), completion_(std::move(completion)),
          over_(std::move(over)) {}

    void start() {
        // The agent receives a shared handle on this session so it can resume or fail the flow
        // later. A refused presentation ends the flow at once.
        if (!agent_->present(request_, shared_from_this()))
            finish(std::nullopt, oauthFlowError(OAuthFlowCodes::kUserAgentRefused, QStringLiteral("Unable to present the sign-in page")));
    }

    bool resumeExternalUserAgentFlowWithURL(const QUrl& url) override {
        // Parsed before the ended and exchanging checks, so that an ended flow logs only for a
        // redirect that carried a code.
        const auto response = OAuthAuthorizationResponse::read(url, request_);
        using Outcome = OAuthAuthorizationResponse::Outcome;
        // Once the flow has ended or its exchange is under way, every redirect is declined with
        // false, so a second redirect never starts a second exchange.
        if (ended_ || exchanging_) {
            if (ended_ && response.outcome == Outcome::code)
                LogWrapper::LOG4VM_NOTICE("OAuthAuthorizationService: the sign-in has ended; its redirect is dropped");
            return false;
        }
        switch (response.outcome) {
        case Outcome::notRedirect:
            return false;
        case Outcome::stateMismatch:
            LogWrapper::LOG4VM_ERROR("OAuthAuthorizationService: redirect refused: state does not match the request");
            finish(std::nullopt, oauthFlowError(OAuthFlowCodes::kRedirectStateMismatch,
                                                QStringLiteral("The redirect's state does not match the request")));
            return true;
        case Outcome::oauthError: {
            OAuthFailure failure;
            failure.domain = OAuthFailure::Domain::other;
            // Joins the server's error and its description, for example "access_denied: The user
            // declined", or just "access_denied" when there is no description.
            failure.description = response.error + (response.errorDescription.isEmpty() ? QString() : QStringLiteral(": ") + response.errorDescription);
            finish(std::nullopt, failure);
            return true;
        }
        case Outcome::missingCode:
            finish(std::nullopt, oauthFlowError(OAuthFlowCodes::kMissingCode, QStringLiteral("The redirect carries no code")));
            return true;
        case Outcome::code:
            break;
        }
        // Asked here, on the thread that starts the exchange: no code goes out once the sign-in
        // is over.
        if (over_ && over_()) {
            LogWrapper::LOG4VM_NOTICE("OAuthAuthorizationService: the sign-in is over; its redirect is dropped");
            finish(std::nullopt, oauthFlowError(OAuthFailure::kUserCanceled, QStringLiteral("Signed out")));
            return true;
        }
        // Set before sending and never cleared. From here on, later redirects and
        // failExternalUserAgentFlowWithError leave the flow alone, and only the token endpoint's
        // answer ends it.
        exchanging_ = true;
        const HttpsRequest exchange = OAuthAuthorizationService::tokenRequest(
            request_.configuration().tokenEndpoint,
            {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
             {QStringLiteral("code"), response.code},
             {QStringLiteral("redirect_uri"), request_.redirectURL().toString(QUrl::FullyEncoded)},
             {QStringLiteral("client_id"), request_.clientID()},
             {QStringLiteral("code_verifier"), request_.codeVerifier()}});
        // The callback holds the session alive until the token endpoint answers, even if the agent
        // and the caller have dropped their handles.
        std::shared_ptr<FlowSession> self = shared_from_this();
        https_->send(exchange, [self](HttpsResult result) {
            auto answer = OAuthAuthorizationService::readTokenAnswer(result);
            if (auto* failure = std::get_if<OAuthFailure>(&answer)) {
                self->finish(std::nullopt, *failure);
                return;
            }
            // A successful exchange builds a fresh state from the request's configuration and
            // client ID together with the token response.
            self->finish(OAuthAuthState(self->request_.configuration(), self->request_.clientID(),
                                        std::get<OAuthTokenResponse>(std::move(answer))),
                         std::nullopt);
        });
        return true;
    }

    bool codeExchangeStarted() const override { return exchanging_; }

    void failExternalUserAgentFlowWithError(const OAuthFailure& error) override {
        if (exchanging_) return;  // the code is already on its way: the exchange decides
        finish(std::nullopt, error);
    }

private:
    // Runs at most once: ended_ guards it, and the completion is moved out, so a late redirect,
    // error or exchange answer does nothing.
    void finish(std::optional<OAuthAuthState> state, std::optional<OAuthFailure> error) {
        if (ended_) return;
        ended_ = true;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        std::shared_ptr<FlowSession> self = shared_from_this();
        // The completion runs only when the agent calls back from dismiss; self is captured so the
        // session outlives that wait.
        agent_->dismiss(true, [self, completion = std::move(completion), state = std::move(state), error = std::move(error)] {
            if (completion) completion(state, error);
        });
        // Drops this session's reference to the agent. With ended_ set, no later path reaches the
        // agent.
        agent_.reset();
    }

    OAuthAuthorizationRequest request_;
    std::shared_ptr<OAuthExternalUserAgent> agent_;
    std::shared_ptr<HttpsClient> https_;
    OAuthAuthorizationService::StateCompletion completion_;
    OAuthAuthorizationService::SignInOver over_;
    bool exchanging_ = false;
    bool ended_ = false;
};

}  // namespace

// Builds the general-domain failures, used for every failure that is neither the token endpoint's
// OAuth error nor the redirect's error answer.
OAuthFailure oauthFlowError(int code, QString description) {
    OAuthFailure failure;
    failure.domain = OAuthFailure::Domain::general;
    failure.code = code;
    failure.description = std::move(description);
    return failure;
}

std::shared_ptr<OAuthAuthorizationFlowSession> OAuthAuthorizationService::presentAuthorizationRequest(
    const OAuthAuthorizationRequest& request, std::shared_ptr<OAuthExternalUserAgent> agent,
    std::shared_ptr<HttpsClient> https, StateCompletion completion, SignInOver over) {
    // start runs after make_shared, as shared_from_this requires. The handle is returned even when
    // start has already ended the flow.
    auto session = std::make_shared<FlowSession>(request, std::move(agent), std::move(https), std::move(completion), std::move(over));
    session->start();
    return session;
}

HttpsRequest OAuthAuthorizationService::tokenRequest(const QUrl& endpoint, const OAuthParameters& parameters) {
    HttpsRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = formBody(parameters);
    return request;
}

std::variant<OAuthTokenResponse, OAuthFailure> OAuthAuthorizationService::readTokenAnswer(const HttpsResult& result) {
    // A transport failure, meaning no HTTP answer at all, becomes kNetworkError with the client's
    // message.
    if (const auto* transport = std::get_if<HttpsError>(&result))
        return oauthFlowError(OAuthFailure::kNetworkError, transport->message());
    const auto& response = std::get<HttpsResponse>(result);
    // Only 200 counts as success; any other status is kept in httpStatus. A body like
    // {"error":"invalid_grant"} on a 400 becomes a tokenEndpoint failure described as
    // invalid_grant, while an HTML 503 page becomes kServerError with "HTTP status 503".
    if (response.status != 200) {
        OAuthFailure failure;
        failure.httpStatus = response.status;
        const QJsonDocument doc = QJsonDocument::fromJson(response.body);
        if (doc.isObject() && doc.object().value(QStringLiteral("error")).isString()) {
            failure.domain = OAuthFailure::Domain::tokenEndpoint;
            failure.errorResponse = doc.object();
            failure.description = doc.object().value(QStringLiteral("error")).toString();
        } else {
            failure.domain = OAuthFailure::Domain::general;
            failure.code = OAuthFlowCodes::kServerError;
            failure.description = QStringLiteral("HTTP status %1").arg(response.status);
        }
        return failure;
    }
    QString why;
    // The receive time is taken now, in UTC, so that expires_in becomes an absolute expiry date.
    auto parsed = OAuthTokenResponse::parse(response.body, QDateTime::currentDateTimeUtc(), &why);
    if (!parsed) return oauthFlowError(OAuthFlowCodes::kJSONDeserialization, why);
    return std::move(*parsed);
}

void OAuthAuthorizationService::refreshTokens(const std::shared_ptr<HttpsClient>& https, const OAuthAuthState& state,
                                              StateCompletion completion) {
    // Without a refresh token, the completion runs synchronously, before any request is made, and
    // gets no state.
    if (!state.refreshToken()) {
        completion(std::nullopt, oauthFlowError(OAuthFlowCodes::kMissingCode, QStringLiteral("No refresh token")));
        return;
    }
    const HttpsRequest refresh = tokenRequest(state.configuration().tokenEndpoint,
                                              {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                               {QStringLiteral("refresh_token"), *state.refreshToken()},
                                               {QStringLiteral("client_id"), state.clientID()}});
    // The state is captured by copy, and the lambda is mutable so that this copy can be updated
    // and moved into the completion; the caller's own state is not touched.
    https->send(refresh, [state = state, completion = std::move(completion)](HttpsResult result) mutable {
        auto answer = readTokenAnswer(result);
        if (auto* failure = std::get_if<OAuthFailure>(&answer)) {
            // A refused grant is part of the state (it is no longer authorised).
            if (failure->domain == OAuthFailure::Domain::tokenEndpoint) {
                state.updateWithAuthorizationError(failure->description);
                completion(std::move(state), *failure);
                return;
            }
            completion(std::nullopt, *failure);
            return;
        }
        state.updateWithTokenResponse(std::get<OAuthTokenResponse>(std::move(answer)));
        // The completion gets the updated copy and no failure.
        completion(std::move(state), std::nullopt);
    });
}

}  // namespace KelvoClient
