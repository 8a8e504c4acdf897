// The sign-in manager's authorisation poll, forced refreshes, configuration updates, the answer
// to refused downloads, the revocation notice and sign-out.
#include "auth_manager.h"

#include <QThread>

#include "auth_manager_support.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

namespace KelvoClient {

namespace {

// errorCase yields nullopt for anything that is not an AuthError, so only an AuthError with the
// AuthorizationRevoked case counts.
bool isRevoked(const std::exception_ptr& error) { return errorCase(error) == AuthError::Case::AuthorizationRevoked; }

}  // namespace

// Returns seconds until the access token expires, negative once that time has passed. Example: an
// expiry 90000 ms ahead gives 90.0. The result is nullopt without a state, a last token response
// or an expiry date.
std::optional<double> AuthManager::remainingTokenLifetime() const {
    const auto state = provider_->authState();
    if (!state || !state->lastTokenResponse() || !state->lastTokenResponse()->accessTokenExpirationDate) return std::nullopt;
    return double(env_.now().msecsTo(*state->lastTokenResponse()->accessTokenExpirationDate)) / 1000.0;
}

// ---- the poll

void AuthManager::startAuthPollService() {
    // The wake procedure calls from another thread; the timer lives on the GUI thread.
    if (QThread::currentThread() != thread()) {
        // The call is re-posted to the manager's own thread and returns at once, so the caller
        // does not see the outcome.
        QMetaObject::invokeMethod(this, [this] { startAuthPollService(); }, Qt::QueuedConnection);
        return;
    }
    LogWrapper::LOG4VM_NOTICE("AuthManager: startAuthPollService:");
    const auto state = provider_->authState();
    // A non-null pollTimer_ means polling is already running. A second start is therefore ignored,
    // and no second timer is created.
    if (!state || !state->isAuthorized() || pollTimer_) {
        LogWrapper::LOG4VM_ERROR("AuthManager: startAuthPollService: not isAuthenticated or forceRefreshTimer already running");
        return;
    }
    const std::optional<double> remaining = remainingTokenLifetime();
    if (!remaining) {
        LogWrapper::LOG4VM_ERROR("AuthManager: startAuthPollService: expireDate invalid");
        return;
    }
    LogWrapper::LOG4VM_DEBUG("AuthManager: startAuthPollService: accessTokenExpirationDate: " +
                             state->lastTokenResponse()->accessTokenExpirationDate->toUTC().toString(Qt::ISODate).toStdString());
    LogWrapper::LOG4VM_NOTICE("AuthManager: startAuthPollService: timeInterval: " + QString::number(*remaining).toStdString());
    // A token that is close to expiry is refreshed before the timer starts. refreshCount_ is reset
    // so that the cycle of downloads begins again.
    if (*remaining < kStartThreshold) {
        LogWrapper::LOG4VM_ERROR("AuthManager: startAuthPollService: expire timeInterval: " + QString::number(*remaining).toStdString() +
                                 ". Force update now");
        asyncForcedTokenRefreshAndUpdate();
        refreshCount_ = 0;
    }
    // The timer's parent is the manager, so it goes when the manager goes. Its interval comes from
    // env_.pollIntervalMs.
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(env_.pollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, &AuthManager::pollTick);
    pollTimer_->start();
}

// deleteLater defers destruction to the event loop. Clearing pollTimer_ lets startAuthPollService
// create a fresh timer later.
void AuthManager::stopPollTimer() {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { stopPollTimer(); }, Qt::QueuedConnection);
        return;
    }
    if (!pollTimer_) return;
    pollTimer_->stop();
    pollTimer_->deleteLater();
    pollTimer_ = nullptr;
}

// Each tick does exactly one thing. It forces a refresh when the token has less than
// kTickThreshold seconds left, otherwise it downloads the configuration while refreshCount_ is
// below forcedRefreshCount, and otherwise it forces a refresh and resets the count. Example with
// forcedRefreshCount 3: ticks one to three download (count 1, 2, 3), tick four refreshes (count
// 0), and the cycle repeats.
void AuthManager::pollTick() {
    LogWrapper::LOG4VM_NOTICE("\nAuthManager: startAuthPollService: --------------------TIMER FIRED-------------- " +
                              std::to_string(refreshCount_) + "\n");
    const std::optional<double> remaining = remainingTokenLifetime();
    // Without an expiry date, this check is skipped and the count alone decides.
    if (remaining && *remaining < kTickThreshold) {
        LogWrapper::LOG4VM_ERROR("AuthManager: startAuthPollService: expire timeInterval: " + QString::number(*remaining).toStdString() +
                                 ". Force auth now");
        refreshCount_ = 0;
        asyncForcedTokenRefreshAndUpdate();
        return;
    }
    if (refreshCount_ < env_.forcedRefreshCount) {
        ++refreshCount_;
        // A failure is only logged here. asyncGetConfigAndUpdate itself stops the tunnel and the
        // poll when it needs to.
        asyncGetConfigAndUpdate([](std::exception_ptr error) {
            if (error) LogWrapper::LOG4VM_ERROR("AuthManager: startAuthPollService: asyncGetConfigAndUpdate failed");
        });
        return;
    }
    refreshCount_ = 0;
    asyncForcedTokenRefreshAndUpdate();
}

// ---- refresh and update

void AuthManager::refreshTokens(Completion done) {
    // Concurrent refreshes are merged. The first caller starts the provider refresh, later callers
    // only queue, and every waiter receives the same error or success.
    refreshWaiters_.push_back(std::move(done));
    if (refreshWaiters_.size() > 1) return;
    QPointer<AuthManager> self(this);
    provider_->refreshAuthentication([self](std::exception_ptr error) {
        if (!self) return;
        std::vector<Completion> waiters;
        // The waiters are swapped out before they are called. A waiter that calls refreshTokens
        // again therefore starts a new refresh instead of joining the one that has just finished.
        waiters.swap(self->refreshWaiters_);
        for (auto& waiter : waiters) waiter(error);
    });
}

// The method refreshes the tokens and then downloads and stores the configuration. It never pushes
// the configuration to the agent.
void AuthManager::forceRefreshAuthAndConfigOnly(Completion done) {
    LogWrapper::LOG4VM_NOTICE("AuthManager: forceRefreshAuthAndConfigOnly:");
    if (signingOut_) {
        LogWrapper::LOG4VM_NOTICE("AuthManager: forceRefreshAuthAndConfigOnly: a sign-out has begun; nothing refreshed");
        // done runs synchronously here, with OperationCancelled.
        return done(std::make_exception_ptr(OperationCancelled()));
    }
    // completeLogout increments signInGeneration_. cancelled() compares it with this captured
    // value after each asynchronous step, so a sign-out in between means neither result is kept.
    const quint64 generation = signInGeneration_;
    QPointer<AuthManager> self(this);
    const auto cancelled = [self, generation, done] {
        return endIfCancelled(self, generation, done, "AuthManager: forceRefreshAuthAndConfigOnly: signed out meanwhile; nothing kept");
    };
    refreshTokens([self, done, cancelled](std::exception_ptr error) {
        if (cancelled()) return;
        if (error) return done(error);
        self->getConfigCredentials([self, done, cancelled](std::optional<ConfigData> document, std::exception_ptr error) {
            if (cancelled()) return;
            if (error) return done(error);
            LogWrapper::LOG4VM_NOTICE("AuthManager: forceRefreshAuthAndConfigOnly: success");
            // The new document replaces the one in memory: the tunnel starts with it.
            self->configData_ = document;
            self->saveConfigDataToKeychain(document);
            done(nullptr);
        });
    });
}

// done is optional and runs after either outcome. Any refresh failure stops a connected tunnel.
// Revocation also posts the notice and stops polling, while other failures leave the timer running
// so a later tick tries again.
void AuthManager::asyncForcedTokenRefreshAndUpdate(std::function<void()> done) {
    LogWrapper::LOG4VM_NOTICE("AuthManager: asyncForcedTokenRefreshAndUpdate: ");
    QPointer<AuthManager> self(this);
    refreshTokens([self, done](std::exception_ptr error) {
        if (!self) return;
        if (!error) {
            LogWrapper::LOG4VM_NOTICE("AuthManager: asyncForcedTokenRefreshAndUpdate: refreshAuthentication returned success");
            self->updateKelvoAuthConfigInTravo();
        } else {
            if (self->env_.vpn) self->env_.vpn->stopTunnelIfConnected();
            if (isRevoked(error)) {
                LogWrapper::LOG4VM_ERROR(
                    "⚠️ ERROR: AuthManager: asyncForcedTokenRefreshAndUpdate: refreshAuthentication failed .AuthorizationRevoked");
                // false defers the emit to the event loop instead of emitting inside this
                // callback.
                self->postRevocationNotice(false);
                self->stopPollTimer();
            } else {
                LogWrapper::LOG4VM_ERROR("⚠️ ERROR: AuthManager: asyncForcedTokenRefreshAndUpdate: refreshAuthentication failed error:" +
                                         errorText(error));
            }
        }
        if (done) done();
    });
}

// At most two downloads are made. After a first failure that is neither cancelled nor revoked, one
// more download runs immediately. A second failure stops the tunnel and the poll. done receives
// the first error in both cases.
void AuthManager::asyncGetConfigAndUpdate(Completion done) {
    LogWrapper::LOG4VM_NOTICE("AuthManager: asyncGetConfigAndUpdate:");
    QPointer<AuthManager> self(this);
    getConfigAndUpdate([self, done](std::exception_ptr first) {
        if (!self) return;
        if (!first) return done(nullptr);
        // Dropped for a sign-out or a new sign-in: nothing to try again, nothing to stop.
        if (isCancelled(first)) return done(first);
        LogWrapper::LOG4VM_ERROR("AuthManager: asyncGetConfigAndUpdate: failure: " + errorText(first));
        // Revocation clears the stored sign-in through completeLogout, and no second attempt is
        // made.
        if (isRevoked(first)) {
            LogWrapper::LOG4VM_ERROR("AuthManager: asyncGetConfigAndUpdate: AuthorizationRevoked");
            if (self->env_.vpn) self->env_.vpn->stopTunnelIfConnected();
            self->completeLogout();
            return done(first);
        }
        LogWrapper::LOG4VM_ERROR("AuthManager: asyncGetConfigAndUpdate: error occurred");
        self->getConfigAndUpdate([self, done, first](std::exception_ptr second) {
            if (!self) return;
            if (second) {
                LogWrapper::LOG4VM_ERROR("AuthManager: asyncGetConfigAndUpdate: second failure: " + errorText(second));
                if (self->env_.vpn) self->env_.vpn->stopTunnelIfConnected();
                self->stopPollTimer();
            }
            done(first);
        });
    });
}

// Downloads the configuration, then keeps it in memory, saves it and pushes it to the agent,
// unless the sign-in generation changed meanwhile.
void AuthManager::getConfigAndUpdate(Completion done) {
    LogWrapper::LOG4VM_DEBUG("AuthManager: getConfigAndUpdate:");
    const quint64 generation = signInGeneration_;
    QPointer<AuthManager> self(this);
    getConfigCredentials([self, done, generation](std::optional<ConfigData> document, std::exception_ptr error) {
        if (!self) return;
        // Errors are passed straight through, without the generation check that success gets.
        if (error) return done(error);
        LogWrapper::LOG4VM_NOTICE("AuthManager: getConfigAndUpdate: success");
        if (endIfCancelled(self, generation, done, "AuthManager: getConfigAndUpdate: signed out meanwhile; configuration dropped")) return;
        self->configData_ = document;
        self->saveConfigDataToKeychain(document);
        self->updateKelvoAuthConfigInTravo();
        done(nullptr);
    });
}

// ---- refused downloads, revocation, sign-out

void AuthManager::authErrorHandler(int status, Completion done) {
    LogWrapper::LOG4VM_NOTICE("AuthManager: authErrorHandler:");
    if (status == 400) {
        LogWrapper::LOG4VM_ERROR("🚨 AuthManager: authErrorHandler: Auth Revoked: " + std::to_string(status));
        postRevocationNotice(true);
        return done(authError(AuthError::Case::AuthorizationRevoked));
    }
    if (status != 401) {
        LogWrapper::LOG4VM_ERROR("🚨 AuthManager: authErrorHandler: Invalid statusCode: " + std::to_string(status));
        return done(authError(AuthError::Case::GeneralError));
    }
    LogWrapper::LOG4VM_NOTICE("🚨 AuthManager: authErrorHandler: 401 Auth Refresh Required: " + std::to_string(status));
    QPointer<AuthManager> self(this);
    // After a successful refresh, the agent receives a configuration carrying the new token before
    // done reports success.
    refreshTokens([self, done](std::exception_ptr error) {
        if (!self) return;
        if (!error) {
            LogWrapper::LOG4VM_NOTICE("AuthManager: authErrorHandler: refreshAuthentication returned success");
            self->updateKelvoAuthConfigInTravo();
            return done(nullptr);
        }
        if (isRevoked(error)) {
            LogWrapper::LOG4VM_ERROR("⚠️ ERROR: AuthManager: authErrorHandler: refreshAuthentication failed .AuthorizationRevoked");
            self->postRevocationNotice(false);
            return done(authError(AuthError::Case::AuthorizationRevoked));
        }
        LogWrapper::LOG4VM_ERROR("⚠️ ERROR: AuthManager: authErrorHandler: refreshAuthentication failed error:" + errorText(error));
        done(authError(AuthError::Case::GeneralError));
    });
}

// true emits within the caller's call. false queues the emit through a zero-delay timer whose
// context is the manager, so the emit is dropped if the manager is destroyed first.
void AuthManager::postRevocationNotice(bool wait) {
    const QString name = QString::fromLatin1(Notifications::kUserAuthorizationWasRevoked);
    if (wait) {
        emit notificationPosted(name);
        return;
    }
    QTimer::singleShot(0, this, [this, name] { emit notificationPosted(name); });
}

// The order matters. Polling stops first. The generation is then bumped so in-flight callbacks
// drop their results. The provider deletes its items and returns those it could not delete.
// Finally, both documents are cleared in memory before the two keys are removed in queued store
// work.
void AuthManager::completeLogout() {
    LogWrapper::LOG4VM_DEBUG("AuthManager: completeLogout:");
    stopPollTimer();
    ++signInGeneration_;
    // "Kelvo Authentication" and "ConfigData", then the authorisation state.
    notDeleted_ = provider_->completeLogout();
    // The documents go too: the next sign-in, perhaps to another organisation, starts afresh.
    authConfig_.reset();
    configData_.reset();
    // Each removal that succeeds erases that key from notDeleted_, and each failure records its
    // message. The map therefore reflects the last attempt for each key.
    queueStoreWork([this] {
        // Also after a save that was under way when the provider deleted its items.
        for (const char* key : {SecretItems::kDiscoveryResponse, SecretItems::kConfigData}) {
            try {
                env_.secrets->remove(QString::fromLatin1(key));
                notDeleted_.erase(QString::fromLatin1(key));
            } catch (const SecretStoreError& e) {
                LogWrapper::LOG4VM_ERROR(std::string("AuthManager: completeLogout: ") + e.what());
                notDeleted_[QString::fromLatin1(key)] = e.what();
            }
        }
    });
}

// Formats each entry as the quoted key followed by the error in parentheses, for example
// "ConfigData" (denied). The list is empty when everything was deleted.
std::vector<std::string> AuthManager::itemsNotDeleted() const {
    std::vector<std::string> errors;
    for (const auto& [key, error] : notDeleted_) errors.push_back("\"" + key.toStdString() + "\" (" + error + ")");
    return errors;
}

}  // namespace KelvoClient
