// The completion of a sign-in stored without the discovery document (a crash or power loss between
// a sign-in's saves, or a sign-out that ran while the code exchange was under way): it has no
// address for the configuration download nor for the sign-out. The document is discovered again
// for the remembered organisation, at start-up and, while that got no answer, before each
// download; it is kept only when it agrees with the stored sign-in, else the sign-in is deleted
// and the user signs in again. A missing "ConfigData" needs nothing: connecting downloads it.
#include <QUrl>

#include "auth_manager.h"
#include "auth_manager_support.h"
#include "linux/oauth_auth_state.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

namespace {

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.isValid() && b.isValid() && !a.host().isEmpty() && a.scheme() == b.scheme() && a.host() == b.host() &&
           a.port(443) == b.port(443);
}

// The members of `document` that disagree with the stored sign-in's configuration, with their
// host: the endpoints it records must be the same; the addresses it does not record (the issuer,
// the sign-out's and the download's) must be on the origin of one of them, since the tokens go
// there. Empty when everything agrees.
std::string disagreements(const DiscoveryResponse& document, const OAuthServiceConfiguration& stored) {
    std::string names;
    const auto disagrees = [&names](const char* name, const QUrl& url) {
        names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\" (" +
                 (url.isValid() && !url.host().isEmpty() ? url.host().toStdString() : std::string("not a URL")) + ")";
    };
    const struct {
        const char* name;
        const QString& text;
        const QUrl* recorded;
    } members[] = {{"issuer", document.issuer, nullptr},
                   {"authorization_endpoint", document.authorization_endpoint, &stored.authorizationEndpoint},
                   {"token_endpoint", document.token_endpoint, &stored.tokenEndpoint},
                   {"logout_endpoint", document.logout_endpoint, nullptr},
                   {"travo_configs", document.travo_configs, nullptr}};
    for (const auto& member : members) {
        const QUrl url(member.text, QUrl::StrictMode);
        const bool agrees = member.recorded
                                ? url.isValid() && url == *member.recorded
                                : sameOrigin(url, stored.tokenEndpoint) || sameOrigin(url, stored.authorizationEndpoint);
        if (!agrees) disagrees(member.name, url);
    }
    return names;
}

}  // namespace

void AuthManager::announceStartUp(const QString& name) {
    if (name != QLatin1String(Notifications::kInitUserIsAuthorized) || authConfig_) {
        emit notificationPosted(name);
        return;
    }
    QPointer<AuthManager> self(this);
    completeStoredSignIn("start-up", [self](std::exception_ptr error) {
        // Deleted (announced as signed out), or settled by a sign-in or sign-out since.
        if (!self || (error && !gotNoAnswer(error))) return;
        emit self->notificationPosted(QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    });
}

void AuthManager::completeStoredSignIn(const char* when, Completion done) {
    completionWaiters_.push_back(std::move(done));
    if (completionWaiters_.size() > 1) return;
    const std::string prefix = std::string("AuthManager: ") + when + ": ";
    QPointer<AuthManager> self(this);
    const auto finish = [self](std::exception_ptr error) {
        if (!self) return;
        std::vector<Completion> waiters;
        waiters.swap(self->completionWaiters_);
        for (auto& waiter : waiters) waiter(error);
    };
    const std::optional<QString> organization = env_.organization ? env_.organization() : std::nullopt;
    if (!organization) {
        signInAgain(when, "no organisation is remembered");
        return finish(authError(AuthError::Case::GeneralError));
    }
    LogWrapper::LOG4VM_NOTICE(prefix + "the sign-in is stored without the discovery document; discovering it for \"" +
                              organization->toStdString() + "\"");
    const quint64 generation = signInGeneration_;
    discoverAuthEndpoints(*organization, [self, generation, when, prefix, finish](std::optional<DiscoveryResponse> document,
                                                                               std::exception_ptr error) {
        if (!self) return;
        // A sign-in or sign-out since then has settled the state.
        if (generation != self->signInGeneration_) return finish(std::make_exception_ptr(OperationCancelled()));
        if (gotNoAnswer(error)) {
            LogWrapper::LOG4VM_NOTICE(prefix + "the discovery got no answer (" + errorText(error) +
                                      "); the stored sign-in is kept and completed before the next download");
            return finish(error);
        }
        if (error) {
            self->signInAgain(when, "its discovery failed: " + errorText(error));
            return finish(error);
        }
        const auto state = self->provider_->authState();
        const std::string disagreeing = state ? disagreements(*document, state->configuration()) : "everything";
        if (!disagreeing.empty()) {
            self->signInAgain(when, "the discovered document disagrees with it on " + disagreeing);
            return finish(authError(AuthError::Case::GeneralError));
        }
        self->authConfig_ = document;
        self->saveDiscoverAuthEndpointsToKeychain(document);
        LogWrapper::LOG4VM_NOTICE(prefix + "the discovery document was fetched again; the stored sign-in is kept");
        finish(nullptr);
    });
}

void AuthManager::signInAgain(const char* when, const std::string& why) {
    LogWrapper::LOG4VM_ERROR(std::string("AuthManager: ") + when +
                             ": the sign-in is stored without the discovery document and " + why +
                             "; the stored sign-in is deleted");
    // No sign-out request: there is no address for it.
    completeLogout();
    emit notificationPosted(QString::fromLatin1(Notifications::kInitUserNotAuthorized));
}

}  // namespace KelvoClient
