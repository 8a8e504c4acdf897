// Requests to the test account service of tests/support/desktop_env.sh --account-service
// through the application's HTTPS layer, waiting on the Qt event loop.
#pragma once

#include "account_documents.h"
#include "linux/https_client.h"
#include "linux/oauth_auth_state.h"
#include "tests/support/qt_test_app.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

class AccountServiceClient {
public:
    static constexpr const char* kDiscoveryPath =
        "/api/v1/kelvo/network_aliases/velmora/.well-known/oauth-authorization-server";
    static constexpr const char* kConfigsPath = "/api/v1/kelvo/travo_configs";

    explicit AccountServiceClient(KelvoClient::HttpsClient& client)
        : client_(client), base_(QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_URL") ? desktopEnv("VELMORA_ACCOUNT_URL") : "")) {}

    // Empty outside the environment.
    const QString& base() const { return base_; }

    KelvoClient::HttpsRequest request(const QString& path, const QByteArray& method = "GET") const {
        KelvoClient::HttpsRequest r;
        r.method = method;
        r.url = QUrl(base_ + path);
        return r;
    }

    // Sends and waits; `calls` counts the completions seen (one expected).
    KelvoClient::HttpsResult send(KelvoClient::HttpsRequest request, int* calls = nullptr) {
        std::optional<KelvoClient::HttpsResult> result;
        int seen = 0;
        client_.send(std::move(request), [&](KelvoClient::HttpsResult r) {
            ++seen;
            result = std::move(r);
        });
        const bool inside = seen > 0;
        qtWaitFor([&] { return result.has_value(); }, 60000);
        qtWaitFor([] { return false; }, 50);  // a second completion would show here
        if (calls) *calls = inside ? -1 : seen;
        if (!result) return KelvoClient::HttpsError(KelvoClient::HttpsError::Kind::Transport, "no completion");
        return std::move(*result);
    }

    // POST /test-control/faults {"set": [setting]}; true when accepted.
    bool fault(const char* setting) {
        KelvoClient::HttpsRequest r = request("/test-control/faults", "POST");
        r.headers = {{"Content-Type", "application/json"}};
        r.body = QByteArray("{\"set\":[\"") + setting + "\"]}";
        const KelvoClient::HttpsResult result = send(r);
        return std::holds_alternative<KelvoClient::HttpsResponse>(result) &&
               std::get<KelvoClient::HttpsResponse>(result).status == 200;
    }

    // An "Authorization" header with a fresh access token of the test account.
    KelvoClient::HttpHeaders bearer() {
        const KelvoClient::HttpsResult result = send(request("/test-control/token", "POST"));
        QByteArray token;
        if (const auto* r = std::get_if<KelvoClient::HttpsResponse>(&result))
            token = QJsonDocument::fromJson(r->body)["access_token"].toString().toUtf8();
        return {{"Authorization", "Bearer " + token}};
    }

    // The body of GET `path`; nothing unless the service answered 200.
    std::optional<QByteArray> body(const QString& path, KelvoClient::HttpHeaders headers = {}) {
        KelvoClient::HttpsRequest r = request(path);
        r.headers = std::move(headers);
        const KelvoClient::HttpsResult result = send(r);
        const auto* response = std::get_if<KelvoClient::HttpsResponse>(&result);
        if (!response || response->status != 200) return std::nullopt;
        return response->body;
    }

    // The authorisation state of a new grant of the test account (tokens without the browser),
    // for the endpoints of discovery document `d`; nothing, with `why` set, when none came.
    std::optional<KelvoClient::OAuthAuthState> newGrant(const KelvoClient::DiscoveryResponse& d, QString* why) {
        const KelvoClient::HttpsResult result = send(request("/test-control/token", "POST"));
        const auto* r = std::get_if<KelvoClient::HttpsResponse>(&result);
        if (!r) {
            *why = QStringLiteral("no answer");
            return std::nullopt;
        }
        auto response = KelvoClient::OAuthTokenResponse::parse(r->body, QDateTime::currentDateTimeUtc(), why);
        if (!response || !response->refreshToken) return std::nullopt;
        return KelvoClient::OAuthAuthState({QUrl(d.authorization_endpoint), QUrl(d.token_endpoint)},
                                           QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_CLIENT_ID")), *response);
    }

private:
    KelvoClient::HttpsClient& client_;
    QString base_;
};
