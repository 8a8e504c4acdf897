/*
 * Runs the organization-identifier screen of the setup window and the sign-in it starts. Edits
 * keep the trimmed text in organization_ and control the button. Showing the view fills the field
 * from the stored defaults. Next or Return validates the lowercased identifier, stores it and
 * hands it to the sign-in manager. The manager's first completion is carried to the application
 * object's thread, where the screen is re-enabled, failures are shown through the status item's
 * alert, and the setup window is closed and announced closed in every outcome.
 */
#include "login_view_controller.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTextBoundaryFinder>

#include <atomic>

#include "app_notification_center.h"
#include "auth_error.h"
#include "platform/linux/SkyvaneExtension/user_defaults_service.h"
#include "setup_window_controller.h"
#include "ui_login_view_controller.h"
#include "utils/linux/log_wrapper.h"

namespace {

// Counts grapheme clusters, not code units: "e" followed by a combining accent counts 1 although
// its QString size is 2, and an empty text counts 0.
int userPerceivedLength(const QString& text) {
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (graphemes.toNextBoundary() != -1)
        ++count;
    return count;
}

// Closes the window if it still exists, and reports it closed either way.
void closeSetupWindow(const QPointer<SetupWindowController>& window) {
    if (window)
        window->close();
    AppNotificationCenter::defaultCenter().post(QString::fromLatin1(SetupWindowController::kSetupWindowClosed));
}

}  // namespace

LoginViewController::LoginViewController(Environment environment, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::LoginViewController>()), env_(std::move(environment)) {
    ui_->setupUi(this);
    ui_->loginButton->setEnabled(true);
    ui_->errorMessageLabel->hide();
    // Typing is always followed, with or without a stored identifier.
    connect(ui_->organizationText, &QLineEdit::textEdited, this, &LoginViewController::controlTextDidChange);
    connect(ui_->organizationText, &QLineEdit::returnPressed, this, &LoginViewController::nextTapped);
    connect(ui_->loginButton, &QPushButton::clicked, this, &LoginViewController::nextTapped);
}

LoginViewController::~LoginViewController() = default;

QLineEdit* LoginViewController::organizationText() const { return ui_->organizationText; }
QPushButton* LoginViewController::loginButton() const { return ui_->loginButton; }
QLabel* LoginViewController::errorMessageLabel() const { return ui_->errorMessageLabel; }

std::optional<QString> LoginViewController::validateOrganization(const QString& text) {
    // The checks run in this order: length, then case, then characters. For example, "acme corp"
    // passes the first two and fails the character check. An empty text matches the pattern and
    // passes.
    if (userPerceivedLength(text) > kMaxOrganizationLength)
        return tr("The Zero Trust Network Identifier entered must be less than 24 characters.");
    if (text != text.toLower())
        return tr("The Zero Trust Network Identifier entered must contain all lower case letters.");
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern("[a-zA-Z0-9_-]*"));
    if (!allowed.match(text).hasMatch())
        return tr("The Zero Trust Network Identifier entered is invalid. Please check the entry and try again.");
    return std::nullopt;
}

// Only trailing ASCII spaces are removed, so "acme  " becomes "acme"; leading spaces and tabs
// stay.
QString LoginViewController::trimTrailingSpaces(QString text) {
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

void LoginViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events, which come from the window system, are skipped, so the stored
    // identifier is loaded only when the program itself shows the view.
    if (!event->spontaneous())
        viewDidAppear();
}

void LoginViewController::viewDidAppear() {
    // qobject_cast gives null when the top-level window is not a SetupWindowController; the shake
    // calls are then skipped.
    windowController_ = qobject_cast<SetupWindowController*>(window());
    const QString key = QString::fromLatin1(UserDefaultsKeys::kOrganizationID);
    const QVariant stored = env_.defaults ? env_.defaults->value(key) : QVariant();
    if (stored.isValid() && stored.canConvert<QString>() && !stored.toString().isEmpty()) {
        ui_->organizationText->setText(stored.toString());
        // setText does not emit textEdited, so organization_ is set here directly; otherwise a
        // stored identifier could not be submitted without typing.
        organization_ = stored.toString();
        ui_->loginButton->setEnabled(true);
    } else {
        ui_->organizationText->setFocus(Qt::OtherFocusReason);
    }
}

void LoginViewController::controlTextDidChange() {
    // When the trimmed text is empty, the button is disabled but organization_ keeps its previous
    // value.
    const QString text = trimTrailingSpaces(ui_->organizationText->text());
    if (!text.isEmpty()) {
        organization_ = text;
        ui_->loginButton->setEnabled(true);
    } else {
        ui_->loginButton->setEnabled(false);
    }
    ui_->errorMessageLabel->hide();
}

void LoginViewController::nextTapped() {
    // One sign-in at a time: the window carries it until it ends.
    if (signingIn_)
        return;
    // An identifier that is absent or empty shakes the window and starts nothing.
    if (!organization_ || organization_->toLower().isEmpty()) {
        if (windowController_)
            windowController_->shakeWindow();
        return;
    }
    const QString id = organization_->toLower();
    if (auto message = validateOrganization(id)) {
        if (windowController_)
            windowController_->shakeWindow();
        ui_->errorMessageLabel->setText(*message);
        ui_->errorMessageLabel->show();
        return;
    }
    // The identifier is stored and synced before the sign-in starts, so it persists whatever the
    // sign-in's outcome.
    if (env_.defaults) {
        env_.defaults->setValue(QString::fromLatin1(UserDefaultsKeys::kOrganizationID), id);
        env_.defaults->sync();
    }
    // Without a sign-in manager, signingIn_ stays false and the button stays enabled.
    if (!env_.authManager) {
        LogWrapper::LOG4VM_ERROR("ERROR: LoginViewController: login failed: no sign-in manager");
        return;
    }
    signingIn_ = true;
    ui_->loginButton->setEnabled(false);
    QPointer<LoginViewController> self(this);
    QPointer<SetupWindowController> window = windowController_;
    std::weak_ptr<IStatusItemActions> statusItem = env_.statusItem;
    // Shared by every copy of the completion, so only its first call is handled, even if the
    // manager calls it more than once or from another thread.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    env_.authManager->login(id, window, [self, window, statusItem, finished](std::exception_ptr error) {
        if (finished->exchange(true))
            return;
        // Queued on the application object, not on this view, so the outcome is still handled
        // after the view has been destroyed; the QPointers then show what still exists.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, window, statusItem, error] {
                if (self) {
                    self->signingIn_ = false;
                    self->ui_->loginButton->setEnabled(true);
                }
                if (!error) {
                    LogWrapper::LOG4VM_INFO("LoginViewController: login success");
                    closeSetupWindow(window);
                    return;
                }
                // A sign-out or the program's end cut it short: nothing to tell the user.
                if (KelvoClient::isCancelled(error)) {
                    LogWrapper::LOG4VM_INFO("LoginViewController: login cancelled by a sign-out");
                    closeSetupWindow(window);
                    return;
                }
                // This general title and text are used for every failure except SignInRefused.
                QString title = tr("Unable to Login");
                QString text = tr("Try again later.");
                try {
                    // Rethrowing lets the catch clauses choose the log line and the message by the
                    // exception's type.
                    std::rethrow_exception(error);
                } catch (const KelvoClient::AuthError& e) {
                    if (e.which() == KelvoClient::AuthError::Case::SignInRefused) {
                        LogWrapper::LOG4VM_ERROR("ERROR: LoginViewController: login refused: SignInRefused");
                        title = tr("Sign-in Refused");
                        text = tr("Your organization's account service refused this sign-in. "
                                  "Please contact your administrator.");
                    } else {
                        LogWrapper::LOG4VM_ERROR(std::string("ERROR: LoginViewController: login failed: ") +
                                                 e.caseName());
                    }
                } catch (const std::exception& e) {
                    LogWrapper::LOG4VM_ERROR(std::string("ERROR: LoginViewController: login failed: ") + e.what());
                } catch (...) {
                    LogWrapper::LOG4VM_ERROR("ERROR: LoginViewController: login failed: unknown error");
                }
                // The alert is shown only while the status item still exists, because only a weak
                // reference is held.
                if (auto item = statusItem.lock())
                    item->displayAlert(title.toStdString(), text.toStdString());
                closeSetupWindow(window);
            },
            Qt::QueuedConnection);
    });
}

SetupWindowController* makeSetupWindow(LoginViewController::Environment environment, QWidget* parent) {
    // The content view is created without a parent and handed to the window's
    // setContentViewController; the caller receives the window.
    auto* window = new SetupWindowController(parent);
    window->setContentViewController(new LoginViewController(std::move(environment)));
    return window;
}
