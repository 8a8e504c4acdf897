// LoginViewController: the setup window's login view. It takes the organisation's identifier
// (prefilled with the last one used), validates it, remembers it lower-cased under
// "OrganizationIDKey" and starts the sign-in in its window, which every outcome closes.
#pragma once

#include <QPointer>
#include <QSettings>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include "auth_login.h"
#include "status_item_actions.h"

namespace Ui {
class LoginViewController;
}
class QLabel;
class QLineEdit;
class QPushButton;
class SetupWindowController;

class LoginViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxOrganizationLength = 24;

    struct Environment {
        std::shared_ptr<IAuthLogin> authManager;
        // The defaults suite; null: no prefill and nothing stored.
        std::shared_ptr<QSettings> defaults;
        // Shows the failure alerts; none shown without it or once it is gone.
        std::weak_ptr<IStatusItemActions> statusItem;
    };

    explicit LoginViewController(Environment environment, QWidget* parent = nullptr);
    ~LoginViewController() override;

    // A message for the user, or none when the identifier is acceptable.
    static std::optional<QString> validateOrganization(const QString& text);
    // Removes U+0020 blanks from the end only.
    static QString trimTrailingSpaces(QString text);

    QLineEdit* organizationText() const;
    QPushButton* loginButton() const;
    QLabel* errorMessageLabel() const;
    const std::optional<QString>& organization() const { return organization_; }
    bool signInInProgress() const { return signingIn_; }

public slots:
    void nextTapped();

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void controlTextDidChange();

private:
    void viewDidAppear();

    std::unique_ptr<Ui::LoginViewController> ui_;
    Environment env_;
    QPointer<SetupWindowController> windowController_;
    std::optional<QString> organization_;
    bool signingIn_ = false;
};

// The setup window with a new login view as its content, as the status item opens it.
SetupWindowController* makeSetupWindow(LoginViewController::Environment environment, QWidget* parent = nullptr);
