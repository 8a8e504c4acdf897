// The OAuth client wrapper.
#include "app_auth_provider.h"

#include <QTimer>
#include <QWidget>

#include <utility>

#include "external_user_agent_macos.h"
#include "linux/app_system_log.h"
#include "linux/oauth_authorization_request.h"
#include "linux/oauth_authorization_service.h"
#include "linux/url_log_text.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

namespace {

// Strict parsing that also rejects relative or host-less URLs. A path alone, such as /authorize,
// gives nullopt.
std::optional<QUrl> absoluteUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    return url;
}

// The numeric code is added only for the general domain, and the HTTP status whenever one is
// present, for example "... (HTTP 401)".
std::string describe(const OAuthFailure& failure) {
    std::string text = failure.description.toStdString();
    if (failure.domain == OAuthFailure::Domain::general) text += " (code " + std::to_string(failure.code) + ")";
    if (failure.httpStatus) text += " (HTTP " + std::to_string(*failure.httpStatus) + ")";
    return text;
}

// A mismatch between the last token response's refresh token and the state's own refresh token is
// only logged; the state's value is always the one returned.
std::optional<QString> refreshTokenOf(const OAuthAuthState& state) {
    const auto& last = state.lastTokenResponse();
    if (last && last->refreshToken && state.refreshToken() && *last->refreshToken != *state.refreshToken())
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: lastRefreshToken != baseRefreshToken");
    return state.refreshToken();
}

}  // namespace

// When no user-agent factory is given, the external user agent is used. startUp is queued with a
// zero timer so that it runs from the event loop after construction, which lets the owner connect
// to notificationPosted before the first notification.
AppAuthProvider::AppAuthProvider(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), redirectURL_(QUrl(QString::fromLatin1(ExternalUserAgentMacOS::kRedirectURL))) {
    if (!env_.makeUserAgent)
        env_.makeUserAgent = [](QWidget* window) { return std::make_shared<ExternalUserAgentMacOS>(window); };
    if (env_.startUpTask) QTimer::singleShot(0, this, [this] { startUp(); });
}

AppAuthProvider::~AppAuthProvider() = default;

std::exception_ptr AppAuthProvider::authError(AuthError::Case which) {
    return std::make_exception_ptr(AuthError(which));
}

// Returns a snapshot taken under the mutex; a later setAuthState replaces the pointer but never
// changes an object already handed out.
std::shared_ptr<const OAuthAuthState> AppAuthProvider::authState() const {
    std::lock_guard<std::mutex> hold(stateMutex_);
    return authState_;
}

// The new object is built outside the lock, and only the pointer swap is guarded. nullopt clears
// the state.
void AppAuthProvider::setAuthState(std::optional<OAuthAuthState> state) {
    std::shared_ptr<const OAuthAuthState> next;
    if (state) next = std::make_shared<const OAuthAuthState>(std::move(*state));
    std::lock_guard<std::mutex> hold(stateMutex_);
    authState_ = std::move(next);
}

void AppAuthProvider::startUp() {
    loadSavedAuthState();
    const auto state = authState();
    // Exactly one of the two init notifications is emitted, whether or not a state was loaded.
    if (state && state->isAuthorized()) {
        writeAppSystemLog("AppAuthProvider: loadSavedAuthState: user is Authenticated.", AppSystemLogType::Info);
        emit notificationPosted(QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    } else {
        writeAppSystemLog("AppAuthProvider: loadSavedAuthState: user is not Authenticated.", AppSystemLogType::Info);
        emit notificationPosted(QString::fromLatin1(Notifications::kInitUserNotAuthorized));
    }
}

// Store errors, a missing item, a foreign record and an unreadable record each log and return. In
// every one of these cases the in-memory state is left as it was.
void AppAuthProvider::loadSavedAuthState() {
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: loadSavedAuthState:");
    std::optional<QByteArray> data;
    try {
        data = env_.secrets->read(QString::fromLatin1(SecretItems::kAuthentication));
    } catch (const SecretStoreError& e) {
        LogWrapper::LOG4VM_ERROR(std::string("AppAuthProvider: loadSavedAuthState failed to load AuthState from KeyChain error: ") +
                                 e.what());
        return;
    }
    if (!data) {
        LogWrapper::LOG4VM_ERROR("AppAuthProvider: loadSavedAuthState AuthState not found in KeyChain");
        return;
    }
    QString why;
    bool foreign = false;
    auto state = OAuthAuthState::fromRecord(*data, &why, &foreign);
    if (!state && foreign) {
        // Readable, but no authorisation state of ours.
        LogWrapper::LOG4VM_ERROR("AppAuthProvider: loadSavedAuthState AuthState not found in KeyChain");
        return;
    }
    if (!state) {
        // The item stays; the next sign-in overwrites it.
        LogWrapper::LOG4VM_ERROR("AppAuthProvider: loadSavedAuthState failed to load AuthState from KeyChain error: " +
                                 why.toStdString());
        return;
    }
    setAuthState(std::move(state));
}

// Each check below completes with GeneralError and returns before any flow starts. The discovery
// document must supply absolute authorization and token endpoints, and the data must hold a string
// "organization" (sent as login_hint) and a QWidget under "window".
void AppAuthProvider::login(const QVariantMap& authenticationData, Completion done) {
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: login authData: " + authenticationDataLogText(authenticationData));
    const std::optional<DiscoveryResponse> discovery = env_.discovery ? env_.discovery() : std::nullopt;
    const auto authorizationURL = discovery ? absoluteUrl(discovery->authorization_endpoint) : std::nullopt;
    if (!authorizationURL) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid authorizationURL");
        return done(authError(AuthError::Case::GeneralError));
    }
    const auto tokenURL = discovery ? absoluteUrl(discovery->token_endpoint) : std::nullopt;
    if (!tokenURL) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid tokenURL");
        return done(authError(AuthError::Case::GeneralError));
    }
    if (!redirectURL_) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid redirectURL");
        return done(authError(AuthError::Case::GeneralError));
    }
    const QVariant organization = authenticationData.value(QStringLiteral("organization"));
    if (organization.typeId() != QMetaType::QString) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid organizationName");
        return done(authError(AuthError::Case::GeneralError));
    }
    QWidget* window = qobject_cast<QWidget*>(authenticationData.value(QStringLiteral("window")).value<QObject*>());
    if (!window) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid windowController");
        return done(authError(AuthError::Case::GeneralError));
    }
    const OAuthAuthorizationRequest request({*authorizationURL, *tokenURL}, env_.clientID, scopes_, *redirectURL_,
                                            QString::fromLatin1(OAuthAuthorizationRequest::kResponseTypeCode),
                                            {{QStringLiteral("login_hint"), organization.toString()}});
    auto agent = env_.makeUserAgent(window);
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: login entering continuation");
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: login in continuation calling authState");
    QPointer<AppAuthProvider> self = this;
    // The logout count is captured so that the completion can tell whether any sign-out began or
    // finished while the flow ran.
    const quint64 logouts = logouts_.load();
    signingIn_ = true;
    // From a sign-out's start to its end no code is exchanged: the account service would hold a
    // grant that nobody revokes.
    const auto over = [self, logouts] { return !self || self->logouts_.load() != logouts || self->signingOut_; };
    // The flow is kept so that logout can cancel it or ask whether its code exchange has started.
    currentAuthorizationFlow_ = OAuthAuthorizationService::presentAuthorizationRequest(
        request, std::move(agent), env_.https,
        [self, done, over](std::optional<OAuthAuthState> state, std::optional<OAuthFailure> failure) {
            LogWrapper::LOG4VM_DEBUG("AppAuthProvider: login in continuation returned from authState");
            // In this branch the sign-in result is never saved. Tokens obtained without a failure
            // go to every logout waiting on the exchange, and each waiter receives null if there
            // are none. The caller always gets OperationCancelled.
            if (over()) {
                // A sign-out started meanwhile: nothing is kept; a sign-out waiting for the
                // exchange gets its tokens.
                LogWrapper::LOG4VM_NOTICE("AppAuthProvider: login: signed out meanwhile; the sign-in is dropped");
                if (self) {
                    self->signingIn_ = false;
                    std::shared_ptr<const OAuthAuthState> tokens;
                    if (state && !failure) tokens = std::make_shared<const OAuthAuthState>(std::move(*state));
                    auto waiters = std::exchange(self->exchangeWaiters_, {});
                    for (auto& waiter : waiters) waiter(tokens);
                }
                done(std::make_exception_ptr(OperationCancelled()));
                return;
            }
            // self is known to be alive here, because over() is true when it is null.
            self->signingIn_ = false;
            if (failure || !state) {
                // A completion with neither a state nor a failure is treated as a server error, so
                // done always receives an error.
                const OAuthFailure f = failure ? *failure : oauthFlowError(OAuthFlowCodes::kServerError, QStringLiteral("no state"));
                LogWrapper::LOG4VM_ERROR("ERROR: AppAuthProvider: login failed: " + describe(f));
                if (f.domain == OAuthFailure::Domain::general && f.code == OAuthFailure::kNetworkError)
                    LogWrapper::LOG4VM_ERROR("ERROR: AppAuthProvider: login failed: network error");
                if (f.domain == OAuthFailure::Domain::tokenEndpoint && f.httpStatus == 402)
                    LogWrapper::LOG4VM_ERROR("ERROR: AppAuthProvider: login failed: token endpoint refused the sign-in");
                done(std::make_exception_ptr(signInError(f)));
                return;
            }
            LogWrapper::LOG4VM_DEBUG("AppAuthProvider: after continuation has exited");
            // Saving also installs the state in memory before done reports success.
            self->saveAuthState(std::move(state));
            done(nullptr);
        },
        over);
}

// nullopt removes the stored item but does not clear the in-memory state. Otherwise the record is
// serialised before the state is moved in, and the in-memory state is set before the store write,
// so a failed write still leaves it in memory. Store errors are logged, not thrown.
void AppAuthProvider::saveAuthState(std::optional<OAuthAuthState> state) {
    LogWrapper::LOG4VM_NOTICE("AppAuthProvider: saveAuthState: ");
    const QString key = QString::fromLatin1(SecretItems::kAuthentication);
    try {
        if (!state) {
            LogWrapper::LOG4VM_ERROR("AppAuthProvider: saveAuthState: deleting from keychain");
            env_.secrets->remove(key);
        } else {
            const QByteArray record = state->toRecord();
            setAuthState(std::move(state));
            env_.secrets->save(key, record);
        }
    } catch (const SecretStoreError& e) {
        LogWrapper::LOG4VM_ERROR(std::string("AppAuthProvider: saveAuthState: ") + e.what());
    }
    LogWrapper::LOG4VM_NOTICE("AppAuthProvider: saveAuthState <- ");
}

void AppAuthProvider::authStateChanged(const OAuthAuthState& state) {
    LogWrapper::LOG4VM_NOTICE("AppAuthProvider: authStateChanged: the authorisation state changed");
    saveAuthState(state);
}

// The current state is copied and marked as needing a refresh, so the service asks for new tokens
// even if the access token has not expired. The old access token is kept to detect a refresh that
// returns the same token.
void AppAuthProvider::refreshAuthentication(Completion done) {
    LogWrapper::LOG4VM_NOTICE("AppAuthProvider: refreshAuthentication");
    const auto current = authState();
    // Without a state there is nothing to refresh.
    if (!current) return done(authError(AuthError::Case::GeneralError));
    std::optional<QString> previous;
    if (current->lastTokenResponse()) previous = current->lastTokenResponse()->accessToken;
    OAuthAuthState forced = *current;
    forced.setNeedsTokenRefresh(true);
    QPointer<AppAuthProvider> self = this;
    const quint64 logouts = logouts_.load();
    OAuthAuthorizationService::refreshTokens(
        env_.https, forced, [self, done, previous, logouts](std::optional<OAuthAuthState> state, std::optional<OAuthFailure> failure) {
            // A sign-out while the refresh ran: its tokens are not kept, nor saved again.
            if (self && self->logouts_.load() != logouts) {
                LogWrapper::LOG4VM_ERROR("AppAuthProvider: refreshAuthentication: signed out meanwhile; tokens dropped");
                done(authError(AuthError::Case::GeneralError));
                return;
            }
            // Any returned state is saved before the failure is examined, so a state that comes
            // with a failure is stored as well.
            if (state && self) self->authStateChanged(*state);
            if (failure) {
                LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: refreshAuthentication: failed: idToken:nil, error: " + describe(*failure) +
                                         ", innerError: " +
                                         (failure->httpStatus ? "HTTP " + std::to_string(*failure->httpStatus) : std::string("nil")));
                bool unexpected = false;
                // refreshError chooses the AuthError; unexpected only adds the invalid_grant log
                // line for a revoked authorisation.
                const AuthError error = refreshError(*failure, &unexpected);
                if (error.which() == AuthError::Case::AuthorizationRevoked) {
                    if (unexpected) LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: refreshAuthentication: invalid_grant");
                } else if (failure->httpStatus == 400) {
                    LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: refreshAuthentication: no OAuth error response in the answer");
                } else {
                    LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: refreshAuthentication: NSUnderlyingError != 400");
                    if (failure->httpStatus)
                        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: refreshAuthentication: NSUnderlyingError: HTTP " +
                                                 std::to_string(*failure->httpStatus));
                }
                done(std::make_exception_ptr(error));
                return;
            }
            // Success needs an access token in the new last token response; a state without one
            // completes with GeneralError.
            const std::optional<QString> accessToken =
                state && state->lastTokenResponse() ? state->lastTokenResponse()->accessToken : std::nullopt;
            if (!accessToken) {
                done(authError(AuthError::Case::GeneralError));
                return;
            }
            // Tokens are never logged: only their presence and length.
            const std::optional<QString> kelvo = self ? self->kelvoToken() : std::nullopt;
            // An unchanged token is logged as an error but still completes successfully.
            if (previous && *previous == *accessToken) {
                LogWrapper::LOG4VM_ERROR(
                    "ERROR: AppAuthProvider: refreshAuthentication: authState?.performAction returned current == accessToken: " +
                    secretLogText(accessToken) + ", kelvo_token: " + (kelvo ? secretLogText(kelvo) : std::string("none")));
            } else {
                LogWrapper::LOG4VM_ERROR("AppAuthProvider: refreshAuthentication: refreshed automatically new accessToken: " +
                                         secretLogText(accessToken));
                LogWrapper::LOG4VM_ERROR("AppAuthProvider: refreshAuthentication: lastTokenResponseAccessToken: " +
                                         secretLogText(accessToken));
                if (kelvo) LogWrapper::LOG4VM_INFO("AppAuthProvider: refreshAuthentication kelvo_token: " + secretLogText(kelvo));
                if (const auto& expiry = state->lastTokenResponse()->accessTokenExpirationDate)
                    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: refreshAuthentication: accessTokenExpirationDate UTC: " +
                                             expiry->toUTC().toString(Qt::ISODate).toStdString());
            }
            LogWrapper::LOG4VM_DEBUG("AppAuthProvider: refreshAuthentication: calling continuation.resume(with: .success())");
            done(nullptr);
        });
}

std::optional<HttpsRequest> AppAuthProvider::logoutRequest() const { return logoutRequest(authState()); }

// A request is built only when the discovery document yields an absolute logout URL and the state
// has a refresh token; otherwise nullopt. The Bearer header is added only if an access token
// exists.
std::optional<HttpsRequest> AppAuthProvider::logoutRequest(const std::shared_ptr<const OAuthAuthState>& state) const {
    const std::optional<DiscoveryResponse> discovery = env_.discovery ? env_.discovery() : std::nullopt;
    const auto logoutURL = discovery ? absoluteUrl(discovery->logout_endpoint) : std::nullopt;
    const std::optional<QString> token = state ? refreshTokenOf(*state) : std::nullopt;
    if (!logoutURL || !token) return std::nullopt;
    HttpsRequest request;
    request.method = "POST";
    request.url = *logoutURL;
    request.timeoutMs = kLogoutTimeoutMs;
    if (state->lastTokenResponse() && state->lastTokenResponse()->accessToken)
        request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + state->lastTokenResponse()->accessToken->toUtf8()));
    // The value ends in U+200B (ZERO WIDTH SPACE) as the account service has always received it.
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded\xE2\x80\x8B")));
    // Every character outside the unreserved set is encoded, "+" included, so the token reads
    // back unchanged as a form value.
    request.body = "client_id=" + QUrl::toPercentEncoding(env_.clientID) + "&token=" + QUrl::toPercentEncoding(*token);
    return request;
}

// True only while a sign-in is running and its flow has reached the code exchange.
bool AppAuthProvider::codeExchangeInFlight() const {
    return signingIn_ && currentAuthorizationFlow_ && currentAuthorizationFlow_->codeExchangeStarted();
}

// The counter bump makes any refresh or sign-in completion still pending treat its result as
// stale. signingOut_ stays true until completeLogout.
void AppAuthProvider::logout(Completion done) {
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: logout:");
    ++logouts_;
    signingOut_ = true;
    emit signOutStarted();
    // A sign-in still before its code exchange ends here; its redirect, if it comes, is dropped.
    if (signingIn_ && currentAuthorizationFlow_ && !currentAuthorizationFlow_->codeExchangeStarted())
        currentAuthorizationFlow_->failExternalUserAgentFlowWithError(
            oauthFlowError(OAuthFailure::kUserCanceled, QStringLiteral("Signed out")));
    // With no exchange running, the logout goes out at once with the current state.
    if (!codeExchangeInFlight()) return sendLogout(authState(), std::move(done));
    LogWrapper::LOG4VM_NOTICE("AppAuthProvider: logout: waiting for the sign-in's code exchange");
    QPointer<AppAuthProvider> self = this;
    // The waiter prefers the tokens from the interrupted sign-in, so their grant is the one
    // revoked; with none, it uses whatever state is current. A provider that is gone gives
    // GeneralError.
    exchangeWaiters_.push_back([self, done](std::shared_ptr<const OAuthAuthState> tokens) {
        if (!self) return done(authError(AuthError::Case::GeneralError));
        self->sendLogout(tokens ? tokens : self->authState(), done);
    });
}

// Only status 200 counts as success. Other statuses give GeneralError, and transport failures are
// passed on as the HttpsError itself.
void AppAuthProvider::sendLogout(const std::shared_ptr<const OAuthAuthState>& state, Completion done) {
    std::optional<HttpsRequest> request = logoutRequest(state);
    if (!request) return done(authError(AuthError::Case::GeneralError));
    env_.https->send(std::move(*request), [done](HttpsResult result) {
        if (const auto* transport = std::get_if<HttpsError>(&result)) {
            LogWrapper::LOG4VM_ERROR(std::string("AppAuthProvider: logout: HTTP Request Failed ") + transport->what());
            done(std::make_exception_ptr(*transport));
            return;
        }
        const int status = std::get<HttpsResponse>(result).status;
        if (status == 200) {
            LogWrapper::LOG4VM_NOTICE("logout: status: ");
            done(nullptr);
            return;
        }
        LogWrapper::LOG4VM_ERROR("AppAuthProvider: logout: Invalid statusCode: " + std::to_string(status));
        done(authError(AuthError::Case::GeneralError));
    });
}

// The counter is bumped again so that work begun before the sign-out ended stays stale. Both items
// are tried even when the first removal throws. The returned map holds each key that could not be
// removed with its error text, so an empty map means both were removed. The in-memory state is
// cleared in every case.
std::map<QString, std::string> AppAuthProvider::completeLogout() {
    LogWrapper::LOG4VM_DEBUG("AppAuthProvider: completeLogout:");
    ++logouts_;
    signingOut_ = false;
    std::map<QString, std::string> notDeleted;
    for (const char* key : {SecretItems::kAuthentication, SecretItems::kConfigData}) {
        try {
            env_.secrets->remove(QString::fromLatin1(key));
        } catch (const SecretStoreError& e) {
            LogWrapper::LOG4VM_ERROR(std::string("AppAuthProvider: completeLogout: ") + e.what());
            notDeleted[QString::fromLatin1(key)] = e.what();
        }
    }
    setAuthState(std::nullopt);
    return notDeleted;
}

std::optional<QString> AppAuthProvider::refreshToken() const {
    const auto state = authState();
    return state ? refreshTokenOf(*state) : std::nullopt;
}

// The token is read from the last token response's additional parameters, and only a string value
// counts.
std::optional<QString> AppAuthProvider::kelvoToken() const {
    const auto state = authState();
    if (!state || !state->lastTokenResponse()) return std::nullopt;
    const QJsonValue value = state->lastTokenResponse()->additionalParameters.value(QStringLiteral("kelvo_token"));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace KelvoClient
