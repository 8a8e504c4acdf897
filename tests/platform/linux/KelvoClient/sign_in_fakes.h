// Fakes of the sign-in side's platform layers: an HTTPS layer answering from a queue or a
// route, a secret store in memory and a user agent that keeps the presented request.
#pragma once

#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "linux/https_client.h"
#include "linux/oauth_authorization_service.h"
#include "linux/oauth_external_user_agent.h"
#include "linux/secret_store.h"

namespace KelvoClient {

// Answers each request with the next queued result, from the event loop.
class FakeHttps : public HttpsClient {
public:
    void send(HttpsRequest request, Completion done) override {
        requests.push_back(request);
        HttpsResult result = HttpsError(HttpsError::Kind::Transport, QStringLiteral("no answer queued"));
        if (std::optional<HttpsResult> routed = route ? route(request) : std::nullopt) {
            result = std::move(*routed);
        } else if (!answers.empty()) {
            result = answers.front();
            answers.pop_front();
        }
        if (hold && hold(request)) {
            held.push_back([done, result] { done(result); });
            return;
        }
        QTimer::singleShot(0, [done, result] { done(result); });
    }
    void answer(int status, const QByteArray& body) { answers.push_back(HttpsResponse{status, {}, body}); }
    // Sends the answers held back.
    void release() {
        for (auto& send : std::exchange(held, {})) send();
    }
    std::vector<HttpsRequest> requests;
    std::deque<HttpsResult> answers;
    // Answers before the queue when it gives one.
    std::function<std::optional<HttpsResult>(const HttpsRequest&)> route;
    // The requests it matches are answered only at release().
    std::function<bool(const HttpsRequest&)> hold;
    std::vector<std::function<void()>> held;
};

class FakeSecrets : public SecretStore {
public:
    void save(const QString& key, const QByteArray& data) override { items[key] = data; }
    std::optional<QByteArray> read(const QString& key) override {
        auto it = items.find(key);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void remove(const QString& key) override {
        removed.push_back(key);
        if (failRemove) throw SecretStoreError(SecretStoreError::Kind::AccessDenied, QStringLiteral("locked"));
        items.erase(key);
    }
    std::map<QString, QByteArray> items;
    std::vector<QString> removed;
    bool failRemove = false;
};

class FakeAgent : public OAuthExternalUserAgent {
public:
    bool present(const OAuthAuthorizationRequest& request, const std::shared_ptr<OAuthAuthorizationFlowSession>& s) override {
        url = request.externalUserAgentRequestURL();
        session = s;
        return accept;
    }
    void dismiss(bool, std::function<void()> completion) override {
        ++dismissed;
        completion();
    }
    bool accept = true;
    QUrl url;
    std::shared_ptr<OAuthAuthorizationFlowSession> session;
    int dismissed = 0;
};

}  // namespace KelvoClient
