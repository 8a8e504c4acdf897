/*
 * Keeps the application's VPN profile and its tunnel. refresh loads the store's profiles, removes
 * ours when there are several, and otherwise points tunnel_ at the single profile when it is ours;
 * installProfile saves and loads a new profile when refresh finds none. managerFor gives each
 * profile identifier one session for the service's life, whose status changes are emitted while
 * that profile is the current tunnel. Starting is deferred and may await the configuration, so it
 * records stops_, and each stage gives up once stopTunnel has counted a stop since.
 */
#include "vpn_configuration_service.h"

#include <QPointer>
#include <QStringDecoder>

#include <cstdlib>
#include <utility>

#include "linux/systemd_extension_manager.h"
#include "utils/linux/log_wrapper.h"

namespace {

// The body of every alert shown through showAlert, under whatever title the caller gives.
constexpr const char* kRestartText = "Restart computer and try again. Reinstall Kelvo Client if the problem persists.";

// Made by the first shared() call and deleted by releaseShared; null before and after.
VPNConfigurationService* sharedService = nullptr;

// A reply as the platform's optional text describes it: Optional("...") or nil.
std::string describeReply(const std::string& bytes) {
    // Stateless decoding makes any invalid UTF-8 set hasError, so such a reply is described as
    // "nil", like no reply. Example: the bytes ok give Optional("ok"). Quotes inside the text are
    // not escaped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(QByteArray::fromStdString(bytes));
    if (decoder.hasError()) return "nil";
    return "Optional(\"" + text.toStdString() + "\")";
}

std::string describeProfile(const TunnelProfile& profile) {
    // Example: identifier "abc" with description "My VPN" gives <abc "My VPN">.
    return "<" + profile.identifier + " \"" + profile.localizedDescription + "\">";
}

}  // namespace

// Fields not set here keep Environment's defaults, so the constructor's own fatal handler and
// managerFor's own session are used unless a caller fills them in.
VPNConfigurationService::Environment VPNConfigurationService::Environment::standard() {
    Environment env;
    env.store = std::make_shared<VPNProfileStore>();
    env.extensionManager = std::make_shared<SystemdExtensionManager>();
    env.mainBundlePath = Bundle::mainBundlePath();
    return env;
}

VPNConfigurationService& VPNConfigurationService::shared() {
    // The same object is returned on every call until releaseShared; after that the next call
    // makes a new one.
    if (!sharedService) sharedService = new VPNConfigurationService(Environment::standard());
    return *sharedService;
}

// The pointer is cleared before the delete, so a later shared() never sees the freed object;
// deleting when none was made does nothing.
void VPNConfigurationService::releaseShared() { delete std::exchange(sharedService, nullptr); }

VPNConfigurationService::VPNConfigurationService(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    // Without a fatal handler from the environment, the default logs the message and then ends the
    // process through qFatal.
    if (!env_.fatal) {
        env_.fatal = [](const std::string& message) {
            LogWrapper::LOG4VM_ERROR(message);
            qFatal("%s", message.c_str());
        };
    }
    // Single-shot: each timeout tries installSystemExtension once, and not at all once
    // terminating_ is set.
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, [this] {
        if (!terminating_) installSystemExtension();
    });
    // Queued with a zero delay, so the install runs on a later turn of the event loop, after the
    // constructor and whatever its caller does next.
    if (env_.activateOnCreation) QTimer::singleShot(0, this, [this] { installSystemExtension(); });
}

VPNConfigurationService::~VPNConfigurationService() = default;

// ---- status ----

int VPNConfigurationService::connectionStatus() const {
    // 0 when there is no tunnel; otherwise the session's status as its integer value.
    return tunnel_ ? static_cast<int>(tunnel_->connection->status()) : 0;
}

std::string VPNConfigurationService::connectionStatusString() const {
    if (!tunnel_) return "Unknown";
    int status = connectionStatus();
    // No tunnel and a status of 0 both read "Unknown"; every other value is named by
    // describeVPNStatus.
    return status == 0 ? "Unknown" : describeVPNStatus(status);
}

VPNConfigurationService::TunnelProviderManager VPNConfigurationService::managerFor(const TunnelProfile& profile) {
    // operator[] inserts an empty pointer for a new identifier, filled just below, so each
    // identifier keeps one session across refreshes and the branch runs only once for it.
    std::shared_ptr<ITunnelProviderSession>& session = sessions_[profile.identifier];
    if (!session) {
        if (env_.makeSession) {
            session = env_.makeSession(profile);
        } else {
            std::optional<Bundle> bundle = extensionBundle();
            std::string name = bundle ? bundle->machServiceName() : std::string();
            // The socket path comes from the extension bundle's service name; the name is empty
            // when no bundle is found.
            session = std::make_shared<ControlSocketSession>(ControlProtocol::socketPathFor(name));
        }
        // The session is shared and may outlive the service, so the handler holds a guarded
        // pointer and the identifier. It emits only while the service exists and the current
        // tunnel is this profile, so a cached session of another profile stays silent.
        QPointer<VPNConfigurationService> self(this);
        std::string identifier = profile.identifier;
        session->setStatusHandler([self, identifier](NEVPNStatus status) {
            if (self && self->tunnel_ && self->tunnel_->profile.identifier == identifier) {
                LogWrapper::LOG4VM_INFO("VPNConfigurationService: status: " + describeVPNStatus(static_cast<int>(status)));
                emit self->statusDidChange(static_cast<int>(status));
            }
        });
        // Asked only when the session is made, so a later managerFor for the same profile asks the
        // agent nothing.
        followRunningAgent(profile, session);
    }
    return TunnelProviderManager{profile, session};
}

// A tunnel that is already up (the application started or restarted meanwhile) shows its status
// at once. Connecting to the control socket would start a stopped agent: only a running one is
// asked.
void VPNConfigurationService::followRunningAgent(const TunnelProfile& profile,
                                                 const std::shared_ptr<ITunnelProviderSession>& session) {
    // No protocol configuration means no provider identifier.
    const auto& provider = profile.protocolConfiguration ? profile.protocolConfiguration->providerBundleIdentifier
                                                         : std::nullopt;
    // Without an extension manager or a non-empty provider identifier nothing is asked, and the
    // status stays Disconnected until a request connects.
    if (!env_.extensionManager || !provider || provider->empty()) return;
    // The answer may come late; the weak pointer keeps the check from holding the session, and a
    // released session is simply not subscribed.
    std::weak_ptr<ITunnelProviderSession> weak = session;
    env_.extensionManager->extensionIsRunning(*provider, [weak](bool running) {
        auto session = weak.lock();
        if (!session || !running) return;
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: the agent is running; following its tunnel status");
        session->subscribe();
    });
}

// ---- profile ----

bool VPNConfigurationService::isOurManager(const TunnelProfile& profile) const {
    // A profile without a protocol configuration never counts as ours.
    if (!profile.protocolConfiguration) {
        LogWrapper::LOG4VM_ERROR("VPNConfigurationService: isOurManager: invalid manager");
        return false;
    }
    const auto& id = profile.protocolConfiguration->providerBundleIdentifier;
    // Only a provider identifier that is present and equal to kProviderBundleIdentifier matches.
    bool match = id && *id == kProviderBundleIdentifier;
    LogWrapper::LOG4VM_DEBUG(std::string("VPNConfigurationService: isOurManager: match: ") + (match ? "true" : "false"));
    return match;
}

TunnelProfile VPNConfigurationService::makeManager() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: makeManager:");
    // A new profile, not yet saved: installProfile stores it. It routes only what the provider
    // asks rather than all traffic, leaves local networks out, enforces routes, stays up over
    // sleep and has on-demand off.
    TunnelProfile profile;
    profile.localizedDescription = "Velmora Skyvane Exchange";
    TunnelProviderProtocol proto;
    proto.providerBundleIdentifier = kProviderBundleIdentifier;
    proto.serverAddress = "Kelvo Network";
    proto.includeAllNetworks = false;
    proto.excludeLocalNetworks = true;
    proto.enforceRoutes = true;
    proto.disconnectOnSleep = false;
    profile.protocolConfiguration = proto;
    profile.onDemandEnabled = false;
    profile.enabled = true;
    return profile;
}

// Completes with (error, notInstalled). No profiles, or none loaded, gives (none, true); two or
// more gives (none, true) after removing ours; exactly one sets or clears tunnel_ and gives (none,
// false), or (error, true) when the store also reported an error.
void VPNConfigurationService::refresh(RefreshCompletion completion) {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: refresh: ");
    QPointer<VPNConfigurationService> self(this);
    env_.store->loadAll([self, completion](std::optional<std::vector<TunnelProfile>> profiles,
                                           std::optional<PlatformError> error) {
        // The service was destroyed before the store answered: nothing is changed or completed.
        if (!self) return;
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: refresh: count of managers: " +
                                (profiles ? "Optional(" + std::to_string(profiles->size()) + ")" : std::string("nil")));
        // Any error from the store is not passed on in this case.
        if (!profiles || profiles->empty()) {
            self->isInstalled_ = false;
            completion(std::nullopt, true);
            return;
        }
        // Example: three profiles of which two are ours; both are removed and tunnel_ is cleared,
        // and the caller is told nothing is installed. The removals run asynchronously and their
        // failures are only logged.
        if (profiles->size() >= 2) {
            LogWrapper::LOG4VM_ERROR("VPNConfigurationService: refresh: Too many profiles installed, count: " +
                                     std::to_string(profiles->size()));
            for (const TunnelProfile& profile : *profiles) {
                if (!self->isOurManager(profile)) continue;
                self->env_.store->remove(profile, [profile](std::optional<PlatformError> removeError) {
                    if (removeError) {
                        LogWrapper::LOG4VM_ERROR("VPNConfigurationService: error: " + removeError->localizedDescription +
                                                 " removing manager: " + describeProfile(profile));
                    }
                });
            }
            self->isInstalled_ = false;
            self->tunnel_.reset();
            completion(std::nullopt, true);
            return;
        }
        // Exactly one profile from here on.
        const TunnelProfile& profile = profiles->front();
        if (self->isOurManager(profile)) {
            self->tunnel_ = self->managerFor(profile);
        } else {
            self->tunnel_.reset();
        }
        // On an error isInstalled_ keeps its earlier value, although tunnel_ has already been set
        // or cleared.
        if (!error) {
            self->isInstalled_ = true;
            completion(std::nullopt, false);
        } else {
            completion(error, true);
        }
    });
}

void VPNConfigurationService::installProfile(InstallCompletion completion) {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: installProfile:");
    // The shortcut skips the store entirely; otherwise refresh decides.
    if (isInstalled_) {
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: installProfile:  Already installed. Do nothing");
        completion(std::nullopt);
        return;
    }
    QPointer<VPNConfigurationService> self(this);
    // Only notInstalled decides here; refresh's error is not passed to completion.
    refresh([self, completion](std::optional<PlatformError>, bool notInstalled) {
        if (!self) return;
        if (!notInstalled) {
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: installProfile:  Already installed. Do nothing");
            completion(std::nullopt);
            return;
        }
        LogWrapper::LOG4VM_ERROR(
            "VPNConfigurationService: installProfile: Profile is not currently installed.  Continuing to install.");
        // Held by shared pointer so the profile lives across the two asynchronous store calls,
        // which both see the same object.
        auto profile = std::make_shared<TunnelProfile>(makeManager());
        self->env_.store->save(*profile, [self, profile, completion](std::optional<PlatformError> saveError) {
            if (!self) return;
            if (saveError) {
                completion(saveError);
                return;
            }
            // The load's error is ignored: tunnel_ is set from the profile either way.
            self->env_.store->load(*profile, [self, profile, completion](std::optional<PlatformError>) {
                if (!self) return;
                self->tunnel_ = self->managerFor(*profile);
                completion(std::nullopt);
            });
        });
    });
}

// ---- tunnel ----

void VPNConfigurationService::showAlert(const std::string& title) {
    // Without a status item there is no alert, only the caller's log line.
    if (statusItem_) statusItem_->displayAlert(title, kRestartText);
}

void VPNConfigurationService::startTunnel() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: startTunnel: ");
    // Example: stops_ is 4 now; a stopTunnel before the deferred work or the configuration arrives
    // makes it 5, and startStillWanted then ends the start.
    const uint64_t stops = stops_;
    QTimer::singleShot(0, this, [this, stops] {
        if (!startStillWanted(stops)) return;
        // Checked again in startTunnelWithOptions, since a refresh may clear tunnel_ while the
        // configuration is awaited.
        if (!tunnel_) {
            LogWrapper::LOG4VM_ERROR("ERROR: VPNConfigurationService: startTunnel: tunnel is invalid");
            showAlert("Kelvo Client Connection Failed");
            return;
        }
        QPointer<VPNConfigurationService> self(this);
        // Builds the start options: kelvoConfig when the configuration source gives a string, and
        // LogLevel when the tray asks for it and the user has set a level.
        auto withConfig = [self, stops](std::optional<std::string> config) {
            if (!self) return;
            TunnelStartOptionMap options;
            if (config) options["kelvoConfig"] = *config;
            if (self->tray_ && self->tray_->shouldUpdateTravoLogLevel()) {
                if (std::optional<std::string> level = self->tray_->getUserSetLogLevel()) {
                    Json::Value object(Json::objectValue);
                    object["logLevel"] = *level;
                    Json::StreamWriterBuilder builder;
                    builder["indentation"] = "";
                    builder["emitUTF8"] = true;
                    options["LogLevel"] = Json::writeString(builder, object);
                }
            }
            self->startTunnelWithOptions(options, stops);
        };
        if (configSource_) {
            configSource_->kelvoConfigString(withConfig);
        } else {
            withConfig(std::nullopt);
        }
    });
}

bool VPNConfigurationService::startStillWanted(uint64_t stops) const {
    // Any stop counted since the start was asked ends it, even when the counter has since moved by
    // more than one.
    if (stops != stops_) {
        LogWrapper::LOG4VM_NOTICE("VPNConfigurationService: startTunnel: a stop came first; the tunnel is not started");
        return false;
    }
    // Without a configuration source only the stop counter decides.
    if (configSource_ && !configSource_->tunnelMayStart()) {
        LogWrapper::LOG4VM_NOTICE("VPNConfigurationService: startTunnel: signed out meanwhile; the tunnel is not started");
        return false;
    }
    return true;
}

void VPNConfigurationService::startTunnelWithOptions(const TunnelStartOptionMap& options, uint64_t stops) {
    // The configuration is awaited: a stop or a sign-out may have come meanwhile, or the profile gone.
    if (!startStillWanted(stops)) return;
    if (!tunnel_) {
        LogWrapper::LOG4VM_ERROR("ERROR: VPNConfigurationService: startTunnel: tunnel is invalid");
        showAlert("Kelvo Client Connection Failed");
        return;
    }
    QPointer<VPNConfigurationService> self(this);
    tunnel_->connection->startVPNTunnel(options, [self, stops](std::optional<PlatformError> error) {
        if (!self) return;
        // Stopped since the request went out: the stop follows it, and nothing more is asked.
        const bool stoppedSince = self->stops_ != stops;
        // Matched on both domain and code, so only the control-socket session's drop is treated as
        // quiet; other sessions' errors take the path below.
        if (error && error->domain == ControlSocketSession::kErrorDomain && error->code == ControlSocketSession::kStartDropped) {
            LogWrapper::LOG4VM_NOTICE("VPNConfigurationService: startTunnel: the start was dropped: " + error->localizedDescription);
            return;
        }
        if (error) {
            LogWrapper::LOG4VM_ERROR("ERROR: VPNConfigurationService: failed to start tunnel: " + error->localizedDescription);
            if (!stoppedSince) self->showAlert("Kelvo Client Startup Failed");
            return;
        }
        if (stoppedSince) return;
        // Copied so the gateway callback can hold the tray weakly: if the tray is released before
        // the gateway answers, no connect is sent.
        std::shared_ptr<ITrayTunnelControl> tray = self->tray_;
        if (tray) tray->startClientIPC();
        if (self->statusItem_) {
            self->statusItem_->waitForGateway(false, [self, weak = std::weak_ptr<ITrayTunnelControl>(tray), stops](bool) {
                // A stop during the gateway wait cancels the connect; the wait's own result does
                // not.
                if (self && self->stops_ != stops) return;
                if (auto tray = weak.lock()) tray->sendTravoConnect();
            });
        }
    });
}

void VPNConfigurationService::stopTunnel(ITunnelProviderSession::StopCompletion stopped) {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: stopTunnel: ");
    // Counted before anything else, also with no tunnel, so every start still being prepared sees
    // it.
    ++stops_;
    if (tunnel_) {
        tunnel_->connection->stopVPNTunnel(std::move(stopped));
    } else if (stopped) {
        stopped();
    }
}

void VPNConfigurationService::stopTunnelIfConnected() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: stopTunnelIfConnected: ");
    // A missing or disabled profile is left alone.
    if (!tunnel_ || !tunnel_->profile.enabled) return;
    NEVPNStatus status = tunnel_->connection->status();
    // Only a tunnel that is starting, up or reasserting is stopped and the status item told; any
    // other status returns here.
    if (status != NEVPNStatus::Connecting && status != NEVPNStatus::Connected && status != NEVPNStatus::Reasserting) return;
    stopTunnel();
    if (statusItem_) statusItem_->handleTravoDisconnect();
}

// The public entry may install the profile once when none exists.
void VPNConfigurationService::sendWakeupMessageToTunnel() { sendWakeup(true); }

// With a session whose status is not Invalid, sends "Wakeup" and logs the reply. Otherwise, only
// when there is no tunnel, nothing is installed and mayInstall holds, installs the profile and
// tries again with mayInstall false, so a second failure installs nothing more.
void VPNConfigurationService::sendWakeup(bool mayInstall) {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: sendWakeupMessageToTunnel: ");
    if (tunnel_ && tunnel_->connection->status() != NEVPNStatus::Invalid) {
        tunnel_->connection->sendProviderMessage("Wakeup", [](std::optional<std::string> reply,
                                                              std::optional<PlatformError> error) {
            if (error) {
                LogWrapper::LOG4VM_INFO("VPNConfigurationService: Failed to send a message to the provider");
            } else if (reply) {
                LogWrapper::LOG4VM_INFO(
                    "VPNConfigurationService: sendWakeupMessageToTunnel: Received response from the provider: " +
                    describeReply(*reply));
            } else {
                LogWrapper::LOG4VM_INFO(
                    "VPNConfigurationService: sendWakeupMessageToTunnel: Received a nil response from the provider");
            }
        });
        return;
    }
    LogWrapper::LOG4VM_ERROR("VPNConfigurationService: sendWakeupMessageToTunnel: invalid tunnel?.connection");
    // An Invalid session, or an installed profile that is not ours, ends here without installing.
    if (tunnel_ || isInstalled_ || !mayInstall) return;
    LogWrapper::LOG4VM_INFO("VPNConfigurationService: sendWakeupMessageToTunnel: tunnel == nil, !isInstalled");
    QPointer<VPNConfigurationService> self(this);
    installProfile([self](std::optional<PlatformError> error) {
        if (!self) return;
        if (error) {
            LogWrapper::LOG4VM_ERROR("VPNConfigurationService: sendWakeupMessageToTunnel:  installProfile failed");
            return;
        }
        LogWrapper::LOG4VM_INFO("VPNConfigurationService: sendWakeupMessageToTunnel:  installProfile success");
        self->sendWakeup(false);
    });
}

// Like sendWakeup with mayInstall false: nothing is installed, and the reply or failure is only
// logged.
void VPNConfigurationService::sendMessageToTunnel() {
    LogWrapper::LOG4VM_DEBUG("VPNConfigurationService: sendMessageToTunnel: ");
    if (!tunnel_ || tunnel_->connection->status() == NEVPNStatus::Invalid) {
        LogWrapper::LOG4VM_ERROR("VPNConfigurationService: sendMessageToTunnel: invalid tunnel?.connection");
        return;
    }
    tunnel_->connection->sendProviderMessage("Hello Provider", [](std::optional<std::string> reply,
                                                                  std::optional<PlatformError> error) {
        if (error) {
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: Failed to send a message to the provider");
        } else if (reply) {
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: Received response from the provider: " + describeReply(*reply));
        } else {
            LogWrapper::LOG4VM_INFO("VPNConfigurationService: Received a nil response from the provider");
        }
    });
}
