// The sign-in manager: creation, the saved documents, discovery and the sign-in sequence.
#include "auth_manager.h"

#include <utility>

#include "app_delegate.h"
#include "auth_manager_support.h"
#include "authentication_defaults.h"
#include "linux/keychain_secret_store.h"
#include "linux/network_https_client.h"
#include "linux/url_log_text.h"
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"
#include "platform/linux/SkyvaneExtension/user_defaults_service.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

namespace KelvoClient {

namespace {

constexpr const char* kInvalidConfigTitle = "Invalid Configuation File";
constexpr const char* kInvalidConfigText =
    "An error occurred attempting to read the configuration file.  Please reinstall Kelvo Client.";

// Set only by shared() and cleared only by releaseShared(). The manager it points to is owned
// through this pointer.
AuthManager* sharedManager = nullptr;

}  // namespace

// Each lookup is a lambda run at each use, so the status item and notifier follow AppDelegate's
// current instance and come back null while there is none.
AuthManager::Environment AuthManager::Environment::standard() {
    Environment env;
    env.https = std::make_shared<NetworkHttpsClient>();
    env.secrets = std::make_shared<KeychainSecretStore>();
    env.vpn = &VPNConfigurationService::shared();
    env.authorizationHost = [] { return TrayManager::getAuthBaseFromConfigData(); };
    env.updateConfigData = [](const std::string& json) { return TrayManager::sharedInstance().updateConfigData(json); };
    env.statusItem = []() -> std::shared_ptr<IStatusItemActions> {
        return AppDelegate::sharedInstance() ? AppDelegate::sharedInstance()->statusItemActions() : nullptr;
    };
    env.pushManager = []() -> std::shared_ptr<IUserNotifier> {
        return AppDelegate::sharedInstance() ? AppDelegate::sharedInstance()->userNotifier() : nullptr;
    };
    // A stored value that is not a string, or is an empty string, counts as no remembered
    // organisation.
    env.organization = []() -> std::optional<QString> {
        const auto defaults = authenticationDefaults();
        const QVariant value = defaults ? defaults->value(QString::fromLatin1(UserDefaultsKeys::kOrganizationID)) : QVariant();
        if (value.typeId() != QMetaType::QString || value.toString().isEmpty()) return std::nullopt;
        return value.toString();
    };
    return env;
}

AuthManager& AuthManager::shared() {
    // The provider environment starts empty, so the constructor fills in its HTTPS layer and
    // secret store from the standard environment.
    if (!sharedManager) sharedManager = new AuthManager(Environment::standard(), AppAuthProvider::Environment{});
    return *sharedManager;
}

// std::exchange nulls the pointer before the delete, so a later shared() builds a fresh manager. A
// second call deletes null, which does nothing.
void AuthManager::releaseShared() { delete std::exchange(sharedManager, nullptr); }

AuthManager::AuthManager(Environment environment, AppAuthProvider::Environment providerEnvironment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    if (!providerEnvironment.https) providerEnvironment.https = env_.https;
    if (!providerEnvironment.secrets) providerEnvironment.secrets = env_.secrets;
    // The lambda returns authConfig_ as it is at each call, so the provider sees the document a
    // sign-in stores later, not the one present at construction.
    providerEnvironment.discovery = [this] { return authConfig_; };
    provider_ = new AppAuthProvider(std::move(providerEnvironment), this);
    // From a sign-out's start, what the sign-in or a download under way gets back is not kept.
    connect(provider_, &AppAuthProvider::signOutStarted, this, [this] {
        // Bumping the generation makes every pending sign-in step and queued save compare unequal
        // and drop its outcome. signingOut_ makes tunnelMayStart() false until the next login().
        ++signInGeneration_;
        signingOut_ = true;
    });
    connect(provider_, &AppAuthProvider::notificationPosted, this, [this](const QString& name) {
        // The start-up announcement waits for the documents, so that its observers find them.
        if (reloaded_)
            announceStartUp(name);
        else
            heldStartUpNotice_ = name;
    });
    // The tunnel control takes the agent configuration from here, without owning the manager.
    if (env_.vpn) env_.vpn->setKelvoConfigSource(std::shared_ptr<IKelvoConfigSource>(this, [](IKelvoConfigSource*) {}));
    chooseBaseURL();
    // The reload runs through the store queue on the event loop. reloaded_ stays false until it
    // has run, so a start-up notice posted before then is held.
    queueStoreWork([this] { reloadSavedState(); });
}

AuthManager::~AuthManager() {
    // The config source is cleared first, so the tunnel control stops calling into the manager.
    // The generation bump makes pending steps and queued saves see a mismatch.
    if (env_.vpn) env_.vpn->setKelvoConfigSource(nullptr);
    stopPollTimer();
    ++signInGeneration_;
    delete provider_.data();
    // Requests still under way end here, while the manager is whole: their completions find
    // their work cancelled (the HTTPS layer answers them as it goes).
    env_.https.reset();
}

std::shared_ptr<IStatusItemActions> AuthManager::statusItem() const {
    return env_.statusItem ? env_.statusItem() : nullptr;
}

void AuthManager::chooseBaseURL() {
    const std::optional<std::string> host = env_.authorizationHost ? env_.authorizationHost() : std::nullopt;
    // A missing or empty "AuthorizationHost" shows the configuration alert and falls back to
    // kProductionAuthURL. A non-empty host is used as given, with no check.
    if (host && !host->empty()) {
        baseAuthURL_ = QString::fromStdString(*host);
        return;
    }
    if (auto item = statusItem()) item->displayAlert(kInvalidConfigTitle, kInvalidConfigText);
    baseAuthURL_ = QString::fromLatin1(kProductionAuthURL);
}

// ---- the secret store

void AuthManager::queueStoreWork(std::function<void()> work) {
    storeQueue_.push_back(std::move(work));
    // The runner is only scheduled when idle. A busy runner reschedules itself after its item
    // finishes, so items run one at a time in queue order.
    if (!storeBusy_) QTimer::singleShot(0, this, &AuthManager::runStoreWork);
}

void AuthManager::runStoreWork() {
    // The store waits on a local event loop: work queued meanwhile runs after this one.
    if (storeBusy_ || storeQueue_.empty()) return;
    // storeBusy_ is set before the work, so a runStoreWork fired during the store's local event
    // loop returns early instead of starting a second item.
    storeBusy_ = true;
    std::function<void()> work = std::move(storeQueue_.front());
    storeQueue_.pop_front();
    work();
    storeBusy_ = false;
    // Only one item runs per event-loop turn; the next one gets a fresh zero-delay timer.
    if (!storeQueue_.empty()) QTimer::singleShot(0, this, &AuthManager::runStoreWork);
}

void AuthManager::reloadSavedState() {
    // A read error or a missing item leaves the field unchanged. A decode error is logged with the
    // failure text alone.
    const auto load = [this](const char* key, auto decode, const char* failure) {
        std::optional<QByteArray> bytes;
        try {
            bytes = env_.secrets->read(QString::fromLatin1(key));
        } catch (const SecretStoreError& e) {
            LogWrapper::LOG4VM_DEBUG(std::string(failure) + ": " + e.what());
            return;
        }
        if (!bytes) return;
        try {
            decode(*bytes);
        } catch (const DecodingError&) {
            LogWrapper::LOG4VM_DEBUG(failure);
        }
    };
    load(SecretItems::kDiscoveryResponse, [this](const QByteArray& b) { authConfig_ = DiscoveryResponse::decode(b); },
         "AuthManager: reloadSavedState: failed to load DiscoveryResponse");
    load(SecretItems::kConfigData, [this](const QByteArray& b) { configData_ = ConfigData::decode(b); },
         "AuthManager: reloadSavedState: failed to load ConfigData");
    // This is set even when both loads failed, so a held start-up notice is always released here.
    reloaded_ = true;
    if (heldStartUpNotice_) {
        const QString name = *heldStartUpNotice_;
        // The notice is cleared before it is announced, so the start-up notice is announced only
        // once.
        heldStartUpNotice_.reset();
        announceStartUp(name);
    }
}

void AuthManager::saveDocument(const char* key, const char* operation, const char* name, std::optional<QByteArray> bytes,
                               const QString& description) {
    LogWrapper::LOG4VM_DEBUG(std::string("AuthManager: ") + operation + ": ");
    // The generation is taken when the save is asked for, not when it runs. A sign-out or sign-in
    // queued in between cancels it.
    const quint64 generation = signInGeneration_;
    queueStoreWork([this, key, operation, name, bytes = std::move(bytes), description, generation] {
        // A sign-out or a new sign-in since the call: the document belongs to the old one.
        if (generation != signInGeneration_) return;
        try {
            // A nullopt document deletes the stored item instead of saving it.
            if (!bytes) {
                env_.secrets->remove(QString::fromLatin1(key));
                return;
            }
            LogWrapper::LOG4VM_NOTICE(std::string("AuthManager: ") + operation + ": " + name + ": " + description.toStdString());
            env_.secrets->save(QString::fromLatin1(key), *bytes);
        } catch (const SecretStoreError& e) {
            LogWrapper::LOG4VM_ERROR(std::string("ERROR: AuthManager: ") + operation + ": " + e.what());
        }
    });
}

// Passing nullopt removes the stored discovery document.
void AuthManager::saveDiscoverAuthEndpointsToKeychain(std::optional<DiscoveryResponse> document) {
    saveDocument(SecretItems::kDiscoveryResponse, "saveDiscoverAuthEndpointsToKeychain", "DiscoveryResponse",
                 document ? std::optional<QByteArray>(document->encode()) : std::nullopt,
                 document ? document->description() : QString());
}

void AuthManager::saveConfigDataToKeychain(std::optional<ConfigData> document) {
    saveDocument(SecretItems::kConfigData, "saveConfigDataToKeychain", "ConfigData",
                 document ? std::optional<QByteArray>(document->encode()) : std::nullopt,
                 document ? document->description() : QString());
}

// ---- discovery

void AuthManager::discoverAuthEndpoints(const QString& organization, DiscoveryCompletion done) {
    LogWrapper::LOG4VM_DEBUG("AuthManager: discoverAuthEndpoints:");
    // The organisation stays one path segment whatever it holds.
    QString path = QString::fromLatin1(kDiscoveryPath);
    // Example: organisation "a/b" becomes "a%2Fb", so it cannot add a path level.
    path.replace(QStringLiteral("{HOSTNAME}"), QString::fromLatin1(QUrl::toPercentEncoding(organization)));
    const QUrl url(baseAuthURL_ + path, QUrl::StrictMode);
    // A base URL without a scheme makes the result relative. Then done is called synchronously
    // with GeneralError and no request is sent.
    if (!url.isValid() || url.isRelative()) return done(std::nullopt, authError(AuthError::Case::GeneralError));

    HttpsRequest request;
    request.method = "GET";
    request.url = url;
    request.timeoutMs = kRequestTimeoutMs;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    QPointer<AuthManager> self(this);
    env_.https->send(std::move(request), [self, done](HttpsResult result) {
        // If the manager was destroyed before the answer arrived, done is never called.
        if (!self) return;
        const auto fail = [done](std::exception_ptr error) {
            LogWrapper::LOG4VM_ERROR("AuthManager: discoverAuthEndpoints: HTTP Request Failed " + errorText(error));
            done(std::nullopt, error);
        };
        // A transport error passes on unchanged as HttpsError. A non-200 status becomes
        // UnexpectedStatus. A body that fails to decode becomes a GeneralError AuthError.
        if (const auto* transport = std::get_if<HttpsError>(&result)) return fail(std::make_exception_ptr(*transport));
        const HttpsResponse& response = std::get<HttpsResponse>(result);
        if (response.status != 200) return fail(std::make_exception_ptr(UnexpectedStatus(response.status)));
        try {
            DiscoveryResponse document = DiscoveryResponse::decode(response.body);
            LogWrapper::LOG4VM_INFO("AuthManager: discoverAuthEndpoints: decode success");
            done(std::move(document), nullptr);
        } catch (const std::exception& e) {
            logDecodingFailure("discoverAuthEndpoints", e, response.body);
            fail(authError(AuthError::Case::GeneralError));
        }
    });
}

// ---- sign-in

void AuthManager::login(const QVariantMap& authenticationData, Completion done) {
    LogWrapper::LOG4VM_DEBUG("AuthManager: login: authenticationData: " + authenticationDataLogText(authenticationData));
    const auto fail = [done](std::exception_ptr error) {
        LogWrapper::LOG4VM_ERROR("AuthManager: login: provider.login: failure: " + errorText(error));
        done(error);
    };
    const QVariant organization = authenticationData.value(QStringLiteral("organization"));
    // A missing key gives an invalid QVariant, which fails here before the generation bump, so an
    // earlier sign-in in flight is not cancelled.
    if (organization.typeId() != QMetaType::QString) {
        LogWrapper::LOG4VM_ERROR("⚠️ AppAuthProvider: login: invalid organization");
        return fail(authError(AuthError::Case::GeneralError));
    }
    // Pre-increment: an older sign-in still in flight now sees a different generation and ends as
    // cancelled.
    const quint64 generation = ++signInGeneration_;
    signingOut_ = false;
    // A corrected "AuthorizationHost" applies from this sign-in on.
    chooseBaseURL();
    QPointer<AuthManager> self(this);
    // Each step first asks whether a sign-out (or another sign-in) started since this one began:
    // then it stores and starts nothing, and the sign-in ends as cancelled.
    const auto cancelled = [self, generation, done] {
        return endIfCancelled(self, generation, done, "AuthManager: login: signed out meanwhile; the sign-in is cancelled");
    };
    // Order: discovery, then storing the document, then the provider's login, then the forced
    // refresh and configuration download, then finishLogin. A step only dereferences self after
    // cancelled() returns false, which proves self is non-null.
    discoverAuthEndpoints(organization.toString(), [self, authenticationData, done, fail, cancelled](
                                                       std::optional<DiscoveryResponse> document, std::exception_ptr error) {
        if (cancelled()) return;
        if (error) return fail(error);
        // The provider reads its endpoints from it.
        self->authConfig_ = document;
        self->saveDiscoverAuthEndpointsToKeychain(document);
        self->provider_->login(authenticationData, [self, done, fail, cancelled](std::exception_ptr error) {
            if (cancelled()) return;
            if (error) return fail(error);
            LogWrapper::LOG4VM_NOTICE("AuthManager: login: provider.login success");
            self->forceRefreshAuthAndConfigOnly([self, done, fail, cancelled](std::exception_ptr error) {
                if (cancelled()) return;
                if (error) {
                    LogWrapper::LOG4VM_ERROR("AuthManager: login: failure: " + errorText(error));
                    return fail(error);
                }
                LogWrapper::LOG4VM_NOTICE("AuthManager: login: getConfigCredentials returned success");
                self->finishLogin(done);
            });
        });
    });
}

// Example: a login runs at generation 5 and a sign-out starts, bumping it to 6. The next step
// returns true and done gets OperationCancelled, which isCancelled() recognises.
bool AuthManager::endIfCancelled(const QPointer<AuthManager>& self, quint64 generation, const Completion& done, const char* line) {
    if (self && self->signInGeneration_ == generation) return false;
    LogWrapper::LOG4VM_NOTICE(line);
    done(std::make_exception_ptr(OperationCancelled()));
    return true;
}

// done(nullptr) is called right after installProfile is asked for, not when the tunnel starts. A
// failed install is only logged and does not reach done.
void AuthManager::finishLogin(Completion done) {
    if (auto push = env_.pushManager ? env_.pushManager() : nullptr)
        push->postUserNotification("Login Success", "Attempting to connect.", false, false);
    if (env_.vpn) {
        QPointer<AuthManager> self(this);
        const quint64 generation = signInGeneration_;
        // Runs at once when the profile is known as installed, else once it is saved.
        env_.vpn->installProfile([self, generation](std::optional<PlatformError> error) {
            if (!self) return;
            // The generation was captured when finishLogin ran. A sign-out during the profile
            // install skips both the tunnel start and the poll service.
            if (generation != self->signInGeneration_) {
                LogWrapper::LOG4VM_NOTICE("AuthManager: login: signed out meanwhile; no tunnel start");
                return;
            }
            if (error) {
                LogWrapper::LOG4VM_ERROR("AuthManager: login: installProfile failed: " + error->localizedDescription);
                return;
            }
            self->env_.vpn->startTunnel();
            self->startAuthPollService();
        });
    }
    done(nullptr);
}

}  // namespace KelvoClient
