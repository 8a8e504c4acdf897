// VPNConfigurationService, the agent's activation and deactivation: the requests it submits and
// its answers to their progress.
#include <QPointer>

#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

namespace {
// Upper bound on the pause before an activation is submitted again: five minutes in milliseconds.
constexpr int kMaxRetryDelayMs = 5 * 60 * 1000;
}  // namespace

// Looks the agent bundle up from mainBundlePath on the first call and returns the cached copy
// after that. The flag is set only once a lookup succeeds, so a failed lookup hands its error text
// to env_.fatal and returns no bundle.
std::optional<Bundle> VPNConfigurationService::extensionBundle() {
    if (!extensionBundleLooked_) {
        std::string error;
        extensionBundle_ = Bundle::extensionBundle(env_.mainBundlePath, error);
        if (!extensionBundle_) {
            env_.fatal(error);
            return std::nullopt;
        }
        extensionBundleLooked_ = true;
    }
    return extensionBundle_;
}

// Builds a request naming the bundle's identifier, version and path, and passes this service as
// its delegate. The manager's answers come back through actionForReplacingExtension and the three
// request callbacks below.
void VPNConfigurationService::submit(SystemExtensionRequest::Kind kind, const Bundle& bundle) {
    SystemExtensionRequest request;
    request.kind = kind;
    request.extension.bundleIdentifier = bundle.bundleIdentifier();
    request.extension.bundleVersion = bundle.bundleVersion();
    request.extension.bundlePath = bundle.path();
    env_.extensionManager->submitRequest(request, this);
}

void VPNConfigurationService::installSystemExtension() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: installSystemExtension: will submit activationRequest");
    std::optional<Bundle> bundle = extensionBundle();
    // Without a bundle, or with an empty identifier, nothing is submitted and no retry is
    // scheduled.
    if (!bundle || bundle->bundleIdentifier().empty()) return;
    submit(SystemExtensionRequest::Kind::Activation, *bundle);
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: installSystemExtension: did submit activationRequest");
}

void VPNConfigurationService::deactivateSystemExtension() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: will submit deactivationRequest");
    // Quitting: no activation is submitted from now on.
    terminating_ = true;
    // Cancels a pending retry. This happens before the bundle check, so retries stay off even when
    // no deactivation can be submitted.
    retryTimer_.stop();
    std::optional<Bundle> bundle = extensionBundle();
    if (!bundle || bundle->bundleIdentifier().empty()) return;
    // Raised only when a request will really be submitted; a failed request clears it again.
    deactivating_ = true;
    submit(SystemExtensionRequest::Kind::Deactivation, *bundle);
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: did submit deactivationRequest");
}

ReplacementAction VPNConfigurationService::actionForReplacingExtension(const SystemExtensionRequest&,
                                                                       const ExtensionProperties& existing,
                                                                       const ExtensionProperties& replacement) {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: actionForReplacingExtension " + existing.description());
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: request replacement of " + existing.bundleVersion + ", with " +
                            replacement.bundleVersion);
    // Versions are compared as plain strings for equality only. An equal version is cancelled, and
    // any other version, older or newer, replaces the installed agent: "1.4" against "1.4.0"
    // counts as different and is replaced.
    if (existing.bundleVersion == replacement.bundleVersion) {
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: returning .cancel replacement");
        return ReplacementAction::Cancel;
    }
    return ReplacementAction::Replace;
}

void VPNConfigurationService::requestNeedsUserApproval(const SystemExtensionRequest&) {
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: activation request needs user approval");
}

// A result saying a restart is pending is passed on through the signal and nothing else is done,
// and any result other than completed is only logged. A completed deactivation lets termination go
// ahead with true. A completed activation resets the retry count and goes on to create the
// profile.
void VPNConfigurationService::requestDidFinishWithResult(const SystemExtensionRequest& request, int result) {
    if (result == kOSSystemExtensionRequestWillCompleteAfterReboot) {
        LogWrapper::LOG4VM_INFO("WARNING: VPNConfigurationService: activation request succeeded, requires restart");
        emit systemExtensionRequestResult(result);
        return;
    }
    if (result != kOSSystemExtensionRequestCompleted) {
        LogWrapper::LOG4VM_INFO("ERROR: VPNConfigurationService: activation request succeeded, weird result: " +
                                std::to_string(result));
        return;
    }
    if (request.kind == SystemExtensionRequest::Kind::Deactivation) {
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: deactivation request succeeded");
        if (termination_) termination_->replyToApplicationShouldTerminate(true);
        return;
    }
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: activation request succeeded");
    activationRetries_ = 0;
    enableConfiguration();
}

// Any failure clears deactivating_, a failed deactivation included. A cancelled request is handled
// like a finished activation. Every other failure sets failedToActivate_, which makes
// enableConfiguration install the profile later, and asks for a retry; once
// deactivateSystemExtension has run, the terminating_ check refuses that retry.
void VPNConfigurationService::requestDidFailWithError(const SystemExtensionRequest&, const PlatformError& error) {
    deactivating_ = false;
    LogWrapper::LOG4VM_INFO("ERROR: VPNConfigurationService: activation request failed, error: " + error.domain + ", " +
                            std::to_string(error.code));
    if (!error.localizedDescription.empty())
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: activation request failed: " + error.localizedDescription);
    if (error.domain == kOSSystemExtensionErrorDomain && error.code == kOSSystemExtensionErrorRequestCanceled) {
        LogWrapper::LOG4VM_INFO(
            "ERROR: VPNConfigurationService: replacement cancelled, already installed continue to enableConfig");
        activationRetries_ = 0;
        enableConfiguration();
        return;
    }
    failedToActivate_ = true;
    scheduleActivationRetry();
}

void VPNConfigurationService::scheduleActivationRetry() {
    if (terminating_) {
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: quitting, the activation is not submitted again");
        return;
    }
    // With the defaults (limit 5, first pause 2000 ms) the pauses are 2000, 4000, 8000, 16000 and
    // 32000 ms. The sixth failure stops here, which is why the message counts retries plus one.
    if (activationRetries_ >= env_.activationRetryLimit) {
        LogWrapper::LOG4VM_ERROR("ERROR: VPNConfigurationService: activation failed " +
                                 std::to_string(activationRetries_ + 1) + " times, not submitted again");
        return;
    }
    // The shift is done in 64 bits and then capped, so a larger limit cannot overflow the int
    // given to the timer: for example, 2000 << 8 = 512000 becomes 300000.
    long long delay = static_cast<long long>(env_.firstRetryDelayMs) << activationRetries_;
    if (delay > kMaxRetryDelayMs) delay = kMaxRetryDelayMs;
    // Counted before the timer starts, so the next failure gets the doubled pause.
    ++activationRetries_;
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: submitting the activation again in " + std::to_string(delay) + " ms");
    retryTimer_.start(static_cast<int>(delay));
}

void VPNConfigurationService::enableConfiguration() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: enableConfiguration: ");
    // The store's callbacks reach the service only through a guarded pointer, so a callback that
    // runs after the service is deleted by releaseShared does nothing.
    QPointer<VPNConfigurationService> self(this);
    env_.store->loadAll([self](std::optional<std::vector<TunnelProfile>> profiles, std::optional<PlatformError> error) {
        if (!self) return;
        if (!profiles) {
            LogWrapper::LOG4VM_ERROR(
                "VPNConfigurationService: enableConfiguration: Failed to load the packet provider configuration: " +
                (error ? error->localizedDescription : std::string()));
            return;
        }
        // Any enabled profile with the agent's provider identifier means the setup was done
        // before. In that case it returns without saving anything or emitting the signal.
        for (const TunnelProfile& profile : *profiles) {
            if (profile.enabled && profile.protocolConfiguration &&
                profile.protocolConfiguration->providerBundleIdentifier == std::string(kProviderBundleIdentifier)) {
                LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: enableConfiguration: manager.isEnabled exit early");
                return;
            }
        }
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: enableConfiguration: loadFromPreferences completed");
        // Held in a shared pointer so the profile outlives this callback while save fills in its
        // identifier.
        auto profile = std::make_shared<TunnelProfile>(makeManager());
        self->env_.store->save(*profile, [self, profile](std::optional<PlatformError> saveError) {
            if (!self) return;
            if (saveError) {
                LogWrapper::LOG4VM_ERROR(
                    "VPNConfigurationService: enableConfiguration: Failed to load the packet provider configuration: " +
                    saveError->localizedDescription);
                return;
            }
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: enableConfiguration: saveToPreferences completed");
            // Emitted only after the new profile is saved, telling listeners that the agent is
            // active and the profile has been made.
            emit self->systemExtensionRequestResult(kOSSystemExtensionRequestCompleted);
            // Only when an earlier activation failed does it go on to install the profile; the
            // flag is not cleared here.
            if (!self->failedToActivate_) return;
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: enableConfiguration: failedToActivate, installing profile");
            self->installProfile([](std::optional<PlatformError> installError) {
                if (installError) {
                    LogWrapper::LOG4VM_ERROR(
                        "ERROR: VPNConfigurationService: activation request succeeded, but installProfile failed: " +
                        installError->localizedDescription);
                }
            });
        });
    });
}
