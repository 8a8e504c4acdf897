// SetupWindowController: the sign-in window ("LoginWindowID"). Its content is the login view at
// first; the sign-in page may replace it. Closing the window by any means posts
// "SetupWindowClosed" on the application's notification center; whoever made the window decides
// whether it is deleted on close.
#pragma once

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <memory>

namespace Ui {
class SetupWindowController;
}

enum class SetupStateOptions : int {
    login_SCREEN = 0,
    org_LOOKUP_SCREEN = 1,
    auth_TOKEN_SAVE_SCREEN = 2,
};

class SetupWindowController : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSetupWindowClosed = "SetupWindowClosed";
    static constexpr int kShakeDurationMs = 500;

    explicit SetupWindowController(QWidget* parent = nullptr);
    ~SetupWindowController() override;

    SetupStateOptions setupState() const { return setupState_; }
    QWidget* contentViewController() const { return currentViewController_; }
    // Puts `content` in place of the current content, which stays a hidden child of the window;
    // returns it.
    QWidget* setContentViewController(QWidget* content);

    // The error shake: the window moves left and right by 3 % of its width and ends where it began.
    void shakeWindow();
    // The running or last shake; null before the first.
    QPropertyAnimation* shakeAnimation() const { return shake_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::SetupWindowController> ui_;
    SetupStateOptions setupState_ = SetupStateOptions::login_SCREEN;
    QPointer<QWidget> currentViewController_;
    QPointer<QPropertyAnimation> shake_;
};
