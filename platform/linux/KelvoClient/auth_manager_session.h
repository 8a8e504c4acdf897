// AuthManagerSession: the sign-in manager as the status item and the setup window see it
// (IAuthSession, IAuthLogin). The manager is looked up at each use; without one the user counts
// as signed out and each request completes at once.
#pragma once

#include <functional>

#include "auth_login.h"
#include "auth_session.h"

namespace KelvoClient { class AuthManager; }

class AuthManagerSession : public IAuthSession, public IAuthLogin {
public:
    explicit AuthManagerSession(std::function<KelvoClient::AuthManager*()> manager);

    bool isSignedIn() override;
    bool isSignedInUntilRevoked() override;
    void forceRefreshAuthAndConfigOnly(std::function<void(bool ok)> completion) override;
    void startAuthPollService() override;
    void stopPollTimer() override;
    void logout(std::function<void()> completion) override;
    // Completes once the manager's secret-store work has run.
    void completeLogout(std::function<void(std::vector<std::string> notDeleted)> completion) override;
    void asyncGetConfigAndUpdate(std::function<void(bool ok)> completion) override;

    void login(const QString& organization, SetupWindowController* window, Completion completion) override;

private:
    std::function<KelvoClient::AuthManager*()> manager_;
};
