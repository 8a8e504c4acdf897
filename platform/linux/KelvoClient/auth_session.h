// What the status item asks of the sign-in manager (AuthManager): the sign-in state, connect's
// token refresh, the poll timer and sign-out. Completions may come on any thread, each once.
#pragma once

#include <functional>
#include <string>
#include <vector>

class IAuthSession {
public:
    virtual ~IAuthSession() = default;
    // The provider's authorisation state exists and is authorised.
    virtual bool isSignedIn() = 0;
    // Signed in, or signed in until the account service refused a token refresh (the state then
    // keeps the refusal and no longer counts as authorised); false once signed out.
    virtual bool isSignedInUntilRevoked() = 0;
    // Token refresh and configuration download.
    virtual void forceRefreshAuthAndConfigOnly(std::function<void(bool ok)> completion) = 0;
    // Starts the poll timer again (GUI thread).
    virtual void startAuthPollService() = 0;
    // Invalidates the poll timer and forgets it (GUI thread).
    virtual void stopPollTimer() = 0;
    // The sign-out request; its errors are the manager's business.
    virtual void logout(std::function<void()> completion) = 0;
    // Stops the poll and deletes the stored sign-in state and configuration; the completion gets
    // the error of each item not deleted (none when all went).
    virtual void completeLogout(std::function<void(std::vector<std::string> notDeleted)> completion) = 0;
    // Configuration download and hand-off to the agent.
    virtual void asyncGetConfigAndUpdate(std::function<void(bool ok)> completion) = 0;
};
