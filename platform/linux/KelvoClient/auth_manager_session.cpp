/*
 * Adapts the sign-in manager to the IAuthSession and IAuthLogin calls. Each method looks the
 * manager up through the stored function at call time; a null result is answered at once as signed
 * out, failed or with nothing left undeleted. The manager's exception_ptr outcomes are reduced to
 * a bool. completeLogout waits, by checking every 20 ms on the manager's event loop, until queued
 * secret-store work has finished, then reports the items that could not be deleted.
 */
#include "auth_manager_session.h"

#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include "auth_manager.h"
#include "linux/oauth_auth_state.h"
#include "setup_window_controller.h"

using KelvoClient::AuthManager;

AuthManagerSession::AuthManagerSession(std::function<AuthManager*()> manager) : manager_(std::move(manager)) {}

bool AuthManagerSession::isSignedIn() {
    AuthManager* manager = manager_();
    if (!manager) return false;
    auto state = manager->provider().authState();
    return state && state->isAuthorized();
}

// This also counts as signed in while the state carries an authorisation error, not only while it
// is authorised.
bool AuthManagerSession::isSignedInUntilRevoked() {
    AuthManager* manager = manager_();
    if (!manager) return false;
    auto state = manager->provider().authState();
    return state && (state->isAuthorized() || state->authorizationError());
}

void AuthManagerSession::forceRefreshAuthAndConfigOnly(std::function<void(bool ok)> completion) {
    AuthManager* manager = manager_();
    if (!manager) return completion(false);
    manager->forceRefreshAuthAndConfigOnly([completion](std::exception_ptr error) { completion(!error); });
}

void AuthManagerSession::startAuthPollService() {
    if (AuthManager* manager = manager_()) manager->startAuthPollService();
}

void AuthManagerSession::stopPollTimer() {
    if (AuthManager* manager = manager_()) manager->stopPollTimer();
}

void AuthManagerSession::logout(std::function<void()> completion) {
    AuthManager* manager = manager_();
    if (!manager) return completion();
    // Any logout error is ignored, and the completion always runs.
    manager->provider().logout([completion](std::exception_ptr) { completion(); });
}

// Waits on the GUI thread until the manager's queued secret-store work has run.
static void whenStoreIdle(QPointer<AuthManager> manager, std::function<void()> completion) {
    // The completion runs at once when the manager is gone or has no pending store work. Otherwise
    // the check is retried in 20 ms.
    if (!manager || !manager->hasPendingStoreWork()) return completion();
    QTimer::singleShot(20, manager.data(), [manager, completion] { whenStoreIdle(manager, completion); });
}

void AuthManagerSession::completeLogout(std::function<void(std::vector<std::string> notDeleted)> completion) {
    AuthManager* manager = manager_();
    if (!manager) return completion({});
    manager->completeLogout();
    QPointer<AuthManager> guarded(manager);
    whenStoreIdle(guarded, [guarded, completion] {
        // A manager destroyed during the wait yields an empty list.
        completion(guarded ? guarded->itemsNotDeleted() : std::vector<std::string>{});
    });
}

void AuthManagerSession::asyncGetConfigAndUpdate(std::function<void(bool ok)> completion) {
    AuthManager* manager = manager_();
    if (!manager) return completion(false);
    manager->asyncGetConfigAndUpdate([completion](std::exception_ptr error) { completion(!error); });
}

void AuthManagerSession::login(const QString& organization, SetupWindowController* window, Completion completion) {
    AuthManager* manager = manager_();
    if (!manager) return completion(std::make_exception_ptr(std::runtime_error("no sign-in manager")));
    // The window travels as a QObject pointer inside the QVariant.
    QVariantMap data{{QStringLiteral("organization"), organization},
                     {QStringLiteral("window"), QVariant::fromValue<QObject*>(window)}};
    manager->login(data, std::move(completion));
}
