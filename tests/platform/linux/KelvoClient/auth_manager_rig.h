// Shared by the sign-in manager's tests: the tunnel control over a profile file in a temporary
// folder and a tunnel connection that connects on start, a status item and user-notification
// manager that record, the manager's notifications, and the documents of an organisation.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth_manager.h"
#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/temp_dir.h"
#include "vpn_configuration_service.h"

struct RecordingPush : IUserNotifier {
    void postUserNotification(const std::string& title, const std::string& body, bool sound, bool alert) override {
        posted.push_back(title + "/" + body + (sound ? "/sound" : "") + (alert ? "/alert" : ""));
    }
    std::vector<std::string> posted;
};

// The tunnel control with its profile file in a folder of its own; each profile's connection
// is a FakeSession that connects when started.
class TunnelRig {
public:
    TunnelRig() {
        VPNConfigurationService::Environment env;
        env.store = std::make_shared<VPNProfileStore>(dir / "vpn-profiles.json");
        env.makeSession = [this](const TunnelProfile&) {
            auto session = std::make_shared<FakeSession>();
            session->connectOnStart = true;
            sessions.push_back(session);
            return session;
        };
        env.extensionManager = std::make_shared<NoActivation>();
        env.fatal = [](const std::string&) {};
        env.activateOnCreation = false;
        vpn = std::make_unique<VPNConfigurationService>(env);
        vpn->setStatusItem(statusItem);
    }
    // The current profile's connection; null before one exists.
    FakeSession* session() {
        if (!vpn->tunnel()) return nullptr;
        return static_cast<FakeSession*>(vpn->tunnel()->connection.get());
    }

    TempDir dir{"auth_manager"};
    std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
    std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::unique_ptr<VPNConfigurationService> vpn;
};

// The manager's environment over the rig (HTTPS layer and secret store to be set by the test).
inline KelvoClient::AuthManager::Environment rigEnvironment(TunnelRig& rig) {
    KelvoClient::AuthManager::Environment env;
    env.vpn = rig.vpn.get();
    env.statusItem = [item = rig.statusItem] { return item; };
    env.pushManager = [push = rig.push] { return push; };
    env.updateConfigData = [](const std::string&) { return false; };
    return env;
}

// Records the manager's notifications, in order.
inline std::shared_ptr<QStringList> recordNotifications(KelvoClient::AuthManager& manager) {
    auto names = std::make_shared<QStringList>();
    QObject::connect(&manager, &KelvoClient::AuthManager::notificationPosted, &manager,
                     [names](const QString& name) { names->append(name); });
    return names;
}

// An agent configuration text as a map of its members (empty when it is not a JSON object of texts).
inline std::map<std::string, std::string> configMembers(const std::string& json) {
    std::map<std::string, std::string> out;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    if (!doc.isObject()) return out;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString()) return {};
        out[it.key().toStdString()] = it.value().toString().toStdString();
    }
    return out;
}
