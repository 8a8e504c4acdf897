// The sign-in manager's agent configuration: the text handed to the agent, its hand-off over the
// IPC link, and the configuration download with its one refresh-and-retry after HTTP 401 (after
// the completion of a sign-in stored without its discovery document).
#include "auth_manager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "auth_manager_support.h"
#include "linux/url_log_text.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

namespace KelvoClient {

namespace {

// The host of an absolute URL; empty when the text is none.
QString hostOf(const QString& text) {
    // Strict parsing makes malformed text invalid, which gives an empty host. Text with no
    // authority, such as a bare path, parses but also has an empty host. Callers reject both
    // through their isEmpty checks.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() ? url.host() : QString();
}

}  // namespace

// ---- the agent configuration text

void AuthManager::kelvoConfigString(std::function<void(std::optional<std::string>)> completion) {
    // The completion runs synchronously, before this method returns, and gets nullopt whenever the
    // text cannot be built.
    completion(kelvoConfigText());
}

std::optional<std::string> AuthManager::kelvoConfigText() {
    const std::optional<QString> token = provider_->kelvoToken();
    const QString domain = authConfig_ ? hostOf(authConfig_->issuer) : QString();
    const QString authHost = authConfig_ ? hostOf(authConfig_->authorization_endpoint) : QString();
    // All four inputs are required. One missing piece fails the whole build, so the agent never
    // receives a partial object.
    if (!token || !configData_ || domain.isEmpty() || authHost.isEmpty()) {
        LogWrapper::LOG4VM_ERROR("AuthManager: kelvoConfigString failed to build string");
        return std::nullopt;
    }
    const ConfigAttributes& attributes = configData_->data.attributes;
    // The document's fpm_public_key is sent as public_key, and its kelvo_ip is sent as kvsg_ip.
    const QJsonObject config{{QStringLiteral("kelvo_token"), *token},
                             {QStringLiteral("public_key"), attributes.fpm_public_key},
                             {QStringLiteral("kvsg_ip"), attributes.kelvo_ip},
                             {QStringLiteral("auth_host"), authHost},
                             {QStringLiteral("kelvo_domain"), domain}};
    // The agent token itself never reaches the log.
    LogWrapper::LOG4VM_NOTICE("AuthManager: kelvoConfigString get: kelvo_token: " + secretLogText(token));
    LogWrapper::LOG4VM_NOTICE("AuthManager: kelvoConfigString get: kvsg_ip: " + attributes.kelvo_ip.toStdString());
    // Compact output is a single line of JSON with no indentation.
    return QJsonDocument(config).toJson(QJsonDocument::Compact).toStdString();
}

// The text is built first, so a failure is logged even when the tunnel is down. It is sent only
// while the tunnel is connecting or connected and a status item exists; in every other case the
// method returns without sending.
void AuthManager::updateKelvoAuthConfigInTravo() {
    LogWrapper::LOG4VM_DEBUG("AuthManager: updateKelvoAuthConfigInTravo: ");
    std::optional<std::string> text = kelvoConfigText();
    if (!text) {
        LogWrapper::LOG4VM_ERROR("ERROR: AuthManager: updateKelvoAuthConfigInTravo: invalid kelvoConfigString");
        return;
    }
    // A stopped tunnel gets its configuration as a start option instead.
    if (!env_.vpn || !env_.vpn->tunnel()) return;
    // connectionStatus() returns a plain number, which is cast to compare it with the NEVPNStatus
    // cases.
    const auto status = static_cast<NEVPNStatus>(env_.vpn->connectionStatus());
    if (status != NEVPNStatus::Connecting && status != NEVPNStatus::Connected) return;
    const std::shared_ptr<IStatusItemActions> item = statusItem();
    if (!item) return;
    // The gateway wait completes later. A null guard at that point means the manager is gone, and
    // the text is not sent.
    QPointer<AuthManager> self(this);
    // The text is moved into the callback, so it is built once before the wait and not rebuilt
    // when the wait ends.
    item->waitForGateway(true, [self, text = std::move(*text)](bool found) {
        // The send is false when no gateway was found, the manager is gone, no updateConfigData
        // hook is set, or the hook returned false. All four outcomes end in the same error log.
        const bool sent = found && self && self->env_.updateConfigData && self->env_.updateConfigData(text);
        if (sent)
            LogWrapper::LOG4VM_INFO("AuthManager: updateKelvoAuthConfigInTravo: success");
        else
            LogWrapper::LOG4VM_ERROR("ERROR: AuthManager: updateKelvoAuthConfigInTravo: waitForGateway not available");
    });
}

// ---- the configuration download

void AuthManager::getConfigCredentials(ConfigCompletion done) {
    // A sign-in stored without its discovery document gets one that agrees with it first.
    if (authConfig_ || !provider_->authState()) return downloadOnce(false, std::move(done));
    // This path runs when an authorisation state exists but authConfig_ is empty. Completion runs
    // first so that travo_configs has an address.
    QPointer<AuthManager> self(this);
    completeStoredSignIn("getConfigCredentials", [self, done](std::exception_ptr error) {
        // If the manager was destroyed, done is never called.
        if (!self) return;
        // A completion error ends the download with no document and that error.
        if (error) return done(std::nullopt, error);
        // Completion has set authConfig_ by now, so the first attempt starts with retried false.
        self->downloadOnce(false, done);
    });
}

// `retried` is false on the first attempt and true only on the single new download after a refresh
// triggered by a 401.
void AuthManager::downloadOnce(bool retried, ConfigCompletion done) {
    LogWrapper::LOG4VM_DEBUG("AuthManager: getConfigCredentials:");
    // The address comes from the discovery document. Without one, the address is empty and the
    // call ends with GeneralError before any request is made.
    const QString address = authConfig_ ? authConfig_->travo_configs : QString();
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid()) {
        LogWrapper::LOG4VM_ERROR("AuthManager: getConfigCredentials: Failed: invalid travo_configs");
        return done(std::nullopt, authError(AuthError::Case::GeneralError));
    }
    HttpsRequest request;
    request.method = "GET";
    request.url = url;
    request.timeoutMs = kRequestTimeoutMs;
    // The bearer token is read from the provider at each attempt, so the download after a refresh
    // carries the new token.
    const auto state = provider_->authState();
    const std::optional<QString> accessToken =
        state && state->lastTokenResponse() ? state->lastTokenResponse()->accessToken : std::nullopt;
    // With no access token, the request goes out without an Authorization header, and the server's
    // status decides what follows.
    if (accessToken) {
        LogWrapper::LOG4VM_NOTICE("AuthManager: getConfigCredentials: Authorization: Bearer " + secretLogText(accessToken) +
                                  ", \nkelvo_token: " + secretLogText(provider_->kelvoToken()));
        request.headers = {{"Authorization", "Bearer " + accessToken->toUtf8()}};
    }
    QPointer<AuthManager> self(this);
    // accessToken is captured only so the failure log can name it in its masked form.
    env_.https->send(std::move(request), [self, retried, done, accessToken](HttpsResult result) {
        if (!self) return;
        // Every failure path logs and then completes with no document.
        const auto fail = [done](std::exception_ptr error) {
            LogWrapper::LOG4VM_ERROR("AuthManager: getConfigCredentials: HTTP Request Failed " + errorText(error));
            done(std::nullopt, error);
        };
        // A transport-level failure has no HTTP status. It is handed on as an HttpsError and is
        // not retried here.
        if (const auto* transport = std::get_if<HttpsError>(&result)) return fail(std::make_exception_ptr(*transport));
        const HttpsResponse& response = std::get<HttpsResponse>(result);
        // Only 200 is decoded. Any other status, including other 2xx codes, takes the error path
        // below.
        if (response.status == 200) {
            try {
                ConfigData document = ConfigData::decode(response.body);
                LogWrapper::LOG4VM_INFO("AuthManager: getConfigCredentials: decode success");
                done(std::move(document), nullptr);
            } catch (const std::exception& e) {
                // A body that fails to decode is logged and reported as GeneralError, with no
                // retry.
                logDecodingFailure("getConfigCredentials", e, response.body);
                fail(authError(AuthError::Case::GeneralError));
            }
            return;
        }
        LogWrapper::LOG4VM_ERROR("AuthManager: getConfigCredentials: Invalid statusCode: " + std::to_string(response.status) +
                                 ", \naccessToken: " + secretLogText(accessToken));
        // One refresh and one new download per call: a second 401 ends it.
        if (response.status == 401 && retried) {
            // The second 401 skips authErrorHandler, so no second refresh takes place.
            LogWrapper::LOG4VM_ERROR("AuthManager: getConfigCredentials: Invalid statusCode: 401 again after a token refresh");
            return fail(authError(AuthError::Case::GeneralError));
        }
        // authErrorHandler treats 400 as revocation and 401 as a refresh; every other status
        // becomes GeneralError. Only a successful refresh leads to the new download. Trace: GET
        // gives 401, the refresh succeeds, retryDelayMs passes, downloadOnce(true) runs, and GET
        // gives 200, so done gets the document.
        self->authErrorHandler(response.status, [self, done, fail](std::exception_ptr error) {
            if (!self) return;
            if (error) return fail(error);
            // The timer uses the manager as its context, so a pending retry is dropped if the
            // manager is destroyed.
            QTimer::singleShot(self->env_.retryDelayMs, self.data(), [self, done] {
                LogWrapper::LOG4VM_ERROR("AuthManager: getConfigCredentials: Invalid statusCode: calling getConfigCredentials()");
                self->downloadOnce(true, done);
            });
        });
    });
}

}  // namespace KelvoClient
