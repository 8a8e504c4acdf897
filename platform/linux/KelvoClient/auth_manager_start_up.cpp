// The sign-in manager's start-up announcement. A sign-in stored without the discovery document (a
// crash or power loss between a sign-in's saves, or a sign-out that ran while the code exchange
// was under way) has no address for the configuration download nor for the sign-out: the
// document is discovered again for the remembered organisation, else the sign-in is deleted and
// the user signs in again. A missing "ConfigData" needs nothing: connecting downloads it.
#include <QUrl>

#include "auth_manager.h"
#include "auth_manager_support.h"
#include "utils/linux/log_wrapper.h"

namespace KelvoClient {

void AuthManager::announceStartUp(const QString& name) {
    if (name != QLatin1String(Notifications::kInitUserIsAuthorized) || authConfig_) {
        emit notificationPosted(name);
        return;
    }
    const std::optional<QString> organization = env_.organization ? env_.organization() : std::nullopt;
    if (!organization) return signInAgain("no organisation is remembered");
    LogWrapper::LOG4VM_NOTICE("AuthManager: start-up: the sign-in is stored without the discovery document; discovering it for \"" +
                              organization->toStdString() + "\"");
    const quint64 generation = signInGeneration_;
    QPointer<AuthManager> self(this);
    discoverAuthEndpoints(*organization, [self, generation](std::optional<DiscoveryResponse> document, std::exception_ptr error) {
        // A sign-in or sign-out since then has settled the state.
        if (!self || generation != self->signInGeneration_) return;
        if (error) return self->signInAgain("its discovery failed: " + errorText(error));
        const auto state = self->provider_->authState();
        if (!state || QUrl(document->token_endpoint) != state->configuration().tokenEndpoint)
            return self->signInAgain("the discovered token endpoint is not the stored sign-in's");
        self->authConfig_ = document;
        self->saveDiscoverAuthEndpointsToKeychain(document);
        LogWrapper::LOG4VM_NOTICE("AuthManager: start-up: the discovery document was fetched again; the stored sign-in is kept");
        emit self->notificationPosted(QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    });
}

void AuthManager::signInAgain(const std::string& why) {
    LogWrapper::LOG4VM_ERROR("AuthManager: start-up: the sign-in is stored without the discovery document and " + why +
                             "; the stored sign-in is deleted");
    // No sign-out request: there is no address for it.
    completeLogout();
    emit notificationPosted(QString::fromLatin1(Notifications::kInitUserNotAuthorized));
}

}  // namespace KelvoClient
