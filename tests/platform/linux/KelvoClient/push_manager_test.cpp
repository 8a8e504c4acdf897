// labels: app desktop
// desktop-env: --no-keyring
// User notifications on the test's private session bus, against a notification server of the
// test's own that owns org.freedesktop.Notifications: no server means permission declined (the
// alert instead), the Notify arguments, one identifier replacing pending and shown
// notifications, and the category's actions answered through ActionInvoked, from the name's
// owner only.
#include "push_manager.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>

#include "linux/freedesktop_notifications.h"
#include "user_notifications.h"
#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One Notify call's arguments as received; the icon argument is not kept.
    struct Call {
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    std::vector<Call> calls;
    bool holdReplies = false;  // Notify answers wait in `held` until the test sends them
    // Replies built from the incoming message while holdReplies was set; a test releases one by
    // sending it through serverBus(), which is how the client finally learns the identifier.
    std::vector<QDBusMessage> held;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout) {
        calls.push_back({appName, replacesId, summary, body, actions, hints, timeout});
        // A non-zero replacesId keeps its identifier, so a replacing call reports the same id;
        // otherwise the counter advances, giving 41 for the first new notification, 42 for the
        // next.
        uint id = replacesId ? replacesId : ++lastId_;
        if (holdReplies) {
            // With a delayed reply QtDBus does not answer from the return value; the client stays
            // without an identifier until the held reply is sent.
            setDelayedReply(true);
            held.push_back(message().createReply(id));
        }
        // Ignored by QtDBus when the reply was delayed; the held message already carries this id.
        return id;
    }
    QStringList GetCapabilities() { return {"body", "actions"}; }
    // Reason 3 is the specification's code for a notification closed through CloseNotification.
    void CloseNotification(uint id) { emit NotificationClosed(id, 3); }

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    // Starts at 40 so that the first identifier is 41, the value several tests expect.
    uint lastId_ = 40;
};

// Builds the client chain the way the application wires it: the D-Bus platform feeds the
// notification centre, the handler answers through it, and the push manager posts through the
// handler and falls back to the status item's alert. Every test starts with no server on the bus
// until it calls serve().
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        // Needs the private session bus set up by the desktop environment script; without it there
        // is no bus to test against.
        if (!desktopEnv("VELMORA_DESKTOP_DIR")) GTEST_SKIP() << "needs tests/support/desktop_env.sh";
        platform_ = std::make_shared<FreedesktopNotifications>();
        center_ = std::make_unique<UserNotificationCenter>(platform_);
        handler_ = std::make_unique<NotificationHandler>(*center_);
        push_ = std::make_unique<PushManager>(*handler_);
        push_->setStatusItem(statusItem_);
        // Collects each handled response with its outcome, in arrival order, for the action tests.
        QObject::connect(handler_.get(), &NotificationHandler::responseHandled,
                         [this](const QString& id, UserNotificationCenterDelegate::Outcome outcome) {
                             responses_.push_back({id, outcome});
                         });
        // Counts the responses the platform reports as completed, one per answered action or
        // close.
        QObject::connect(platform_.get(), &FreedesktopNotifications::responseCompleted,
                         [this](uint, const QString&) { ++completed_; });
    }
    void TearDown() override {
        // Only a test that served owns the name; releasing it here lets the next test start with
        // no server, which the declined-permission tests rely on.
        if (serving_) {
            QDBusConnection server = serverBus();
            server.unregisterService(FreedesktopNotifications::kService);
            server.unregisterObject(FreedesktopNotifications::kPath);
        }
    }

    static QDBusConnection serverBus() {
        // A second, named connection gives the server a unique bus name distinct from the
        // client's, so the client sees a real name owner. Calling this again with the same name
        // returns the same connection.
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notification-server");
    }
    void serve() {
        QDBusConnection bus = serverBus();
        // The object must be registered before the name is taken, so the client finds the
        // interface as soon as the name appears. The ASSERTs return only from this helper, not
        // from the calling test.
        ASSERT_TRUE(bus.registerObject(FreedesktopNotifications::kPath, &server_,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerService(FreedesktopNotifications::kService)) << bus.lastError().message().toStdString();
        serving_ = true;
    }
    std::optional<QString> permission() {
        // The outer optional tells "no answer yet" apart from an answer of nullopt, which means
        // permission granted; after a timeout the result is "no answer".
        std::optional<std::optional<QString>> answer;
        push_->requestPushNotificationsWithCompletion([&](std::optional<QString> reason) { answer = reason; });
        EXPECT_TRUE(qtWaitFor([&] { return answer.has_value(); }, 5000));
        return answer.value_or(QString("no answer"));
    }
    bool waitForNotify(size_t count) {
        return qtWaitFor([&] { return server_.calls.size() >= count; }, 5000);
    }

    FakeNotificationServer server_;
    bool serving_ = false;
    std::shared_ptr<FakeStatusItem> statusItem_ = std::make_shared<FakeStatusItem>();
    std::shared_ptr<FreedesktopNotifications> platform_;
    std::unique_ptr<UserNotificationCenter> center_;
    std::unique_ptr<NotificationHandler> handler_;
    std::unique_ptr<PushManager> push_;
    std::vector<std::pair<QString, UserNotificationCenterDelegate::Outcome>> responses_;
    int completed_ = 0;
};

}  // namespace

TEST_F(Notifications, WithoutAServerPermissionIsDeclinedAndTheAlertStandsIn) {
    // Nothing owns the notification name, so the request is declined and later posts go to the
    // status item's alert instead.
    EXPECT_EQ(permission(), QString("Declined"));
    push_->postUserNotificationWithTitle("Velmora", std::nullopt, false, false);
    push_->postUserNotificationWithTitle("Session expired", QString("Sign in again."), true, true);
    push_->postUserNotificationWithTitle("No body", std::nullopt, false, true);
    // Only the two posts whose last flag is true reach the alert. A missing body shows as an empty
    // text. The extra run afterwards checks that the first post does not arrive late.
    ASSERT_TRUE(qtWaitFor([&] { return statusItem_->alerts.size() >= 2; }, 5000));
    qtRunFor(200);
    EXPECT_EQ(statusItem_->alerts, (std::vector<std::pair<std::string, std::string>>{
                                       {"Session expired", "Sign in again."}, {"No body", ""}}));
    EXPECT_FALSE(push_->pushRegistrationComplete());
}

TEST_F(Notifications, TheApplicationsSetUpFallsBackToTheStatusItemsAlert) {
    // As the application makes them at launch, with no notification server on the bus.
    UserNotifications application(std::make_shared<FreedesktopNotifications>(), statusItem_);
    application.pushManager->postUserNotification("Service Gateway Unreachable", "Please check your network connection.",
                                                   true, true);
    application.pushManager->postUserNotification("Kelvo Client", "Disconnected", true, true);
    ASSERT_TRUE(qtWaitFor([&] { return statusItem_->alerts.size() >= 2; }, 5000));
    EXPECT_EQ(statusItem_->alerts, (std::vector<std::pair<std::string, std::string>>{
                                       {"Service Gateway Unreachable", "Please check your network connection."},
                                       {"Kelvo Client", "Disconnected"}}));
}

TEST_F(Notifications, PostsWithOneIdentifierThatReplaces) {
    serve();
    // With the server present, permission is granted (nullopt) and registration counts as
    // complete.
    EXPECT_EQ(permission(), std::nullopt);
    EXPECT_TRUE(push_->pushRegistrationComplete());

    // Two posts in quick succession: the second replaces the first before it is shown.
    push_->postUserNotificationWithTitle("Velmora", QString("Connecting"), false, false);
    push_->postUserNotification("Velmora", "Connected to Service Gateway", true, false);
    ASSERT_TRUE(waitForNotify(1));
    // This runs long enough for a second Notify to arrive. Only one call shows that the quick
    // second post replaced the first before anything was sent, so the body is the second one.
    qtRunFor(1300);
    ASSERT_EQ(server_.calls.size(), 1u);
    const auto& first = server_.calls[0];
    EXPECT_EQ(first.appName, "KelvoClient");
    // Zero asks the server for a new notification.
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, "Velmora");
    EXPECT_EQ(first.body, "Connected to Service Gateway");
    // Actions come in key, label pairs; the "default" action has an empty label.
    EXPECT_EQ(first.actions, QStringList({"default", ""}));
    EXPECT_EQ(first.hints.value("sound-name").toString(), "message-new-instant");
    // -1 leaves the expiry to the server.
    EXPECT_EQ(first.timeout, -1);

    // A later post replaces the shown one; without sound it asks for none.
    push_->postUserNotificationWithTitle("Velmora", std::nullopt, false, false);
    ASSERT_TRUE(waitForNotify(2));
    // 41 is the identifier the server returned for the shown notification, so this post replaces
    // it.
    EXPECT_EQ(server_.calls[1].replacesId, 41u);
    EXPECT_EQ(server_.calls[1].body, "");
    EXPECT_TRUE(server_.calls[1].hints.value("suppress-sound").toBool());
    EXPECT_FALSE(server_.calls[1].hints.contains("sound-name"));
    EXPECT_TRUE(statusItem_->alerts.empty());

    // Once the server closed it, the next one is new.
    emit server_.NotificationClosed(41, 1);
    qtRunFor(100);
    push_->postUserNotificationWithTitle("Velmora", QString("Disconnected"), false, false);
    ASSERT_TRUE(waitForNotify(3));
    EXPECT_EQ(server_.calls[2].replacesId, 0u);
}

TEST_F(Notifications, PostWhileNotifyIsUnansweredWaitsForTheId) {
    serve();
    server_.holdReplies = true;
    push_->postUserNotificationWithTitle("Velmora", QString("first"), false, false);
    ASSERT_TRUE(waitForNotify(1));
    push_->postUserNotificationWithTitle("Velmora", QString("second"), false, false);
    push_->postUserNotificationWithTitle("Velmora", QString("third"), false, false);
    // While the first Notify is unanswered, no further Notify may go out, since there is no
    // identifier to replace yet.
    qtRunFor(1500);
    EXPECT_EQ(server_.calls.size(), 1u) << "sent before the first Notify had its id";
    server_.holdReplies = false;
    // Releasing the held reply gives the client 41. Only one more Notify follows, carrying the
    // latest body, "third"; "second" was overtaken while waiting.
    ASSERT_TRUE(serverBus().send(server_.held.at(0)));
    ASSERT_TRUE(waitForNotify(2));
    EXPECT_EQ(server_.calls[1].replacesId, 41u);
    EXPECT_EQ(server_.calls[1].body, "third");
    qtRunFor(200);
    EXPECT_EQ(server_.calls.size(), 2u);
}

TEST_F(Notifications, CategoryActionsAreAnsweredThroughActionInvoked) {
    serve();
    UserNotificationRequest request;
    request.identifier = "upgrade";
    request.content.title = "Update available";
    request.content.categoryIdentifier = NotificationHandler::kAskToUpgradeCategory;
    std::optional<std::optional<QString>> added;
    // Adds straight to the platform so the category's actions are offered; completion with nullopt
    // means the add succeeded.
    platform_->add(request, [&](std::optional<QString> error) { added = error; });
    ASSERT_TRUE(waitForNotify(1));
    ASSERT_TRUE(qtWaitFor([&] { return added.has_value(); }, 5000));
    EXPECT_EQ(*added, std::nullopt);
    // The upgrade category adds two actions after the default one, each as key then label.
    EXPECT_EQ(server_.calls[0].actions,
              QStringList({"default", "", "upgradeAction", "Update", "cancelAction", "Not Now"}));
    const uint id = 41;

    // From anyone but the name's owner, or an action the notification did not offer: ignored.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor");
    QDBusMessage forged = QDBusMessage::createSignal(FreedesktopNotifications::kPath,
                                                     FreedesktopNotifications::kInterface, "ActionInvoked");
    forged << id << QString("upgradeAction");
    ASSERT_TRUE(other.send(forged));
    // Sent by the real owner, but with an action the notification did not offer, and then for an
    // identifier the client never received; all three attempts are expected to be dropped.
    emit server_.ActionInvoked(id, "otherAction");
    emit server_.ActionInvoked(id + 1, "upgradeAction");
    qtRunFor(300);
    EXPECT_TRUE(responses_.empty());

    using Outcome = UserNotificationCenterDelegate::Outcome;
    emit server_.ActionInvoked(id, "upgradeAction");
    // The first genuine action is waited for alone, so the later ones cannot be confused with
    // anything dropped before.
    ASSERT_TRUE(qtWaitFor([&] { return responses_.size() == 1; }, 5000));
    emit server_.ActionInvoked(id, "cancelAction");
    emit server_.ActionInvoked(id, "default");
    // A user dismissal through NotificationClosed is reported as the "dismiss" response.
    emit server_.NotificationClosed(id, FreedesktopNotifications::kDismissedByUser);
    ASSERT_TRUE(qtWaitFor([&] { return responses_.size() == 4; }, 5000));
    EXPECT_EQ(responses_, (std::vector<std::pair<QString, Outcome>>{{"upgradeAction", Outcome::Opened},
                                                                    {"cancelAction", Outcome::Dismissed},
                                                                    {"default", Outcome::Opened},
                                                                    {"dismiss", Outcome::Dismissed}}));
    // Each of the four accepted responses is completed once; the ignored signals complete nothing.
    EXPECT_EQ(completed_, 4);
    QDBusConnection::disconnectFromBus("impostor");
}

#include "push_manager_test.moc"
