/*
 * Hosts one swappable content widget inside the sign-in window through the layout from the
 * generated UI, plays a horizontal shake on the window's position, and announces an accepted close
 * on the application's notification center. The shake reuses a single QPropertyAnimation that the
 * window owns, restarting it from the current position each time.
 */
#include "setup_window_controller.h"

#include <QCloseEvent>
#include <QLayout>

#include "app_notification_center.h"
#include "ui_setup_window_controller.h"

SetupWindowController::SetupWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::SetupWindowController>()) {
    ui_->setupUi(this);
    // This assignment overrides the member default, so a new window reports org_LOOKUP_SCREEN.
    setupState_ = SetupStateOptions::org_LOOKUP_SCREEN;
    setWindowTitle(tr("Velmora Skyvane Exchange"));
}

SetupWindowController::~SetupWindowController() = default;

QWidget* SetupWindowController::setContentViewController(QWidget* content) {
    QWidget* previous = currentViewController_;
    // Passing the widget already shown, or null twice, changes nothing.
    if (previous == content)
        return previous;
    if (previous) {
        ui_->contentLayout->removeWidget(previous);
        previous->hide();
    }
    if (content) {
        content->setParent(this);
        ui_->contentLayout->addWidget(content);
        content->show();
    }
    currentViewController_ = content;
    return previous;
}

void SetupWindowController::shakeWindow() {
    const QPoint origin = pos();
    const int x = origin.x();
    const int y = origin.y();
    // For a frame 400 pixels wide, d is 12, so the strokes go to x − 12 and x + 12.
    const int d = qRound(0.03 * frameGeometry().width());
    if (shake_)
        shake_->stop();
    else
        shake_ = new QPropertyAnimation(this, "pos", this);
    shake_->setDuration(kShakeDurationMs);
    // Ten strokes, then back to the start: twelve key points spaced evenly in time.
    constexpr int kPoints = 12;
    shake_->setKeyValues({});
    shake_->setKeyValueAt(0.0, origin);
    for (int i = 1; i <= 10; ++i)
        shake_->setKeyValueAt(double(i) / (kPoints - 1), QPoint(i % 2 ? x - d : x + d, y));
    shake_->setKeyValueAt(1.0, origin);
    shake_->start();
}

void SetupWindowController::closeEvent(QCloseEvent* event) {
    if (shake_)
        shake_->stop();
    QWidget::closeEvent(event);
    // A close that a handler ignored posts nothing, so observers only hear about closes that
    // really happen.
    if (event->isAccepted())
        AppNotificationCenter::defaultCenter().post(QString::fromLatin1(kSetupWindowClosed));
}
