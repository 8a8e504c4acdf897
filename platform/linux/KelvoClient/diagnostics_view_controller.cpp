/*
 * Fills the diagnostics window's level menu, takes its starting level from the log-level control
 * and keeps the user's choice in loggingLevel_. On submit it sends that choice to the log central
 * and the agent, then closes. Menu rows follow DiagnosticLogLevels::kAll, so a row index, the
 * enum's raw value and a kAll position are the same number. The menu stays disabled until
 * updateCurrentLogLevel finds a level that matches, and every accepted close, whether from submit,
 * cancel or the window frame, posts the closed notification.
 */
#include "diagnostics_view_controller.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeySequence>
#include <QTimer>

#include "app_notification_center.h"
#include "ui_diagnostics_view_controller.h"
#include "utils/linux/log_wrapper.h"

// Labels are only marked for translation and come back untranslated, so they are also the names
// compared in updateCurrentLogLevel and sent to the agent; Error leaves the switch and reaches the
// shared final return.
const char* DiagnosticLogLevels::label(DiagnosticLogLevel level) {
    switch (level) {
    case DiagnosticLogLevel::Notice:
        return QT_TRANSLATE_NOOP("DiagnosticLogLevel", "Notice");
    case DiagnosticLogLevel::Info:
        return QT_TRANSLATE_NOOP("DiagnosticLogLevel", "Info");
    case DiagnosticLogLevel::Debug:
        return QT_TRANSLATE_NOOP("DiagnosticLogLevel", "Debug");
    case DiagnosticLogLevel::Error:
        break;
    }
    return QT_TRANSLATE_NOOP("DiagnosticLogLevel", "Error");
}

std::optional<DiagnosticLogLevel> DiagnosticLogLevels::fromRawValue(int raw) {
    // Anything outside 0 to 3 is rejected, such as -1 for a combo box with no current row.
    if (raw < 0 || raw >= int(kAll.size()))
        return std::nullopt;
    return kAll[size_t(raw)];
}

DiagnosticsViewController::DiagnosticsViewController(std::shared_ptr<ILogLevelControl> trayManager, QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::DiagnosticsViewController>()),
      trayManager_(std::move(trayManager)) {
    ui_->setupUi(this);
    QComboBox* menu = ui_->debugLogLevelMenu;
    menu->setEnabled(false);
    menu->clear();
    for (DiagnosticLogLevel level : DiagnosticLogLevels::kAll)
        menu->addItem(QCoreApplication::translate("DiagnosticLogLevel", DiagnosticLogLevels::label(level)));
    // Row 0 (Error) shows while the menu is disabled, which matches the default of loggingLevel_.
    menu->setCurrentIndex(0);
    updateCurrentLogLevel();
    ui_->submitButton->setShortcut(QKeySequence(Qt::Key_Return));
    connect(menu, &QComboBox::activated, this, &DiagnosticsViewController::debugLogLevel);
    connect(ui_->submitButton, &QPushButton::clicked, this, &DiagnosticsViewController::SubmitButton);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &DiagnosticsViewController::CancelButton);
}

DiagnosticsViewController::~DiagnosticsViewController() = default;

QComboBox* DiagnosticsViewController::debugLogLevelMenu() const { return ui_->debugLogLevelMenu; }
QPushButton* DiagnosticsViewController::submitButton() const { return ui_->submitButton; }
QPushButton* DiagnosticsViewController::cancelButton() const { return ui_->cancelButton; }

void DiagnosticsViewController::updateCurrentLogLevel() {
    LogWrapper::LOG4VM_DEBUG("DiagnosticsViewController: updateCurrentLogLevel:");
    if (!trayManager_)
        return;
    std::string level;
    std::optional<std::string> userSet;
    // The user-set level is used only while an update is pending and a value is stored; otherwise
    // the configured level applies.
    if (trayManager_->shouldUpdateTravoLogLevel() && (userSet = trayManager_->getUserSetLogLevel())) {
        level = *userSet;
        LogWrapper::LOG4VM_DEBUG("DiagnosticsViewController: updateCurrentLogLevel: using user set level: " + level);
    } else {
        level = trayManager_->getLogLevelFromConfigData();
        LogWrapper::LOG4VM_DEBUG("DiagnosticsViewController: updateCurrentLogLevel: using config level: " + level);
    }
    // Matching ignores case against the untranslated labels, so "DEBUG" selects Debug; a level
    // that matches none leaves the menu disabled and loggingLevel_ unchanged.
    const QString wanted = QString::fromStdString(level).toLower();
    for (DiagnosticLogLevel candidate : DiagnosticLogLevels::kAll) {
        const char* name = DiagnosticLogLevels::label(candidate);
        if (QString::fromLatin1(name).toLower() != wanted)
            continue;
        LogWrapper::LOG4VM_INFO(std::string("DiagnosticsViewController: updateCurrentLogLevel: level: Optional(\"") +
                                name + "\")");
        loggingLevel_ = candidate;
        // After this call returns, as the window's own events allow.
        QTimer::singleShot(0, this, [this] {
            // The window is the timer's context, so this call is dropped if the window is deleted
            // before it runs.
            ui_->debugLogLevelMenu->setCurrentIndex(int(loggingLevel_));
            ui_->debugLogLevelMenu->setEnabled(true);
        });
        return;
    }
}

void DiagnosticsViewController::debugLogLevel(int index) {
    LogWrapper::LOG4VM_INFO("DiagnosticsViewController: debugLogLevel selected: " + std::to_string(index));
    // An index outside the enum is ignored and the earlier choice stays.
    if (auto level = DiagnosticLogLevels::fromRawValue(index))
        loggingLevel_ = *level;
}

void DiagnosticsViewController::SubmitButton() {
    // The agent receives the untranslated label, for example "Info" for row 2.
    const char* name = DiagnosticLogLevels::label(loggingLevel_);
    LogWrapper::LOG4VM_INFO(std::string("DiagnosticsViewController: SubmitButton: with level: ") + name);
    if (trayManager_) {
        // The log central gets the raw value (0 to 3) and the agent gets the name; a failed agent
        // update is only logged, and the window closes anyway.
        trayManager_->updateLogCentral(int(loggingLevel_));
        if (!trayManager_->updateTravoLogLevel(name))
            LogWrapper::LOG4VM_NOTICE("DiagnosticsViewController: SubmitButton: updateTravoLogLevel failed.");
    }
    close();
}

void DiagnosticsViewController::CancelButton() { close(); }

void DiagnosticsViewController::closeEvent(QCloseEvent* event) {
    // The notification is posted only after the base handler has run and the close is accepted, so
    // a close that ends up ignored posts nothing.
    QWidget::closeEvent(event);
    if (event->isAccepted())
        AppNotificationCenter::defaultCenter().post(QString::fromLatin1(kDiagnosticsWindowClosed));
}
