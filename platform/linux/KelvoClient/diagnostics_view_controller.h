// DiagnosticsViewController: the diagnostics window ("DiagnosticsControllerID"), where the user
// picks the log level of the application and the agent. It opens on the level last submitted
// while that one has not reached the agent, else on the configured level. Closing it by any
// means posts "DiagnosticsWindowClosed" on the application's notification center; whoever made
// the window decides whether it is deleted on close.
#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

#include "log_level_control.h"

namespace Ui {
class DiagnosticsViewController;
}
class QComboBox;
class QPushButton;

enum class DiagnosticLogLevel : int { Error = 0, Notice = 1, Info = 2, Debug = 3 };

namespace DiagnosticLogLevels {
inline constexpr std::array<DiagnosticLogLevel, 4> kAll{DiagnosticLogLevel::Error, DiagnosticLogLevel::Notice,
                                                       DiagnosticLogLevel::Info, DiagnosticLogLevel::Debug};
const char* label(DiagnosticLogLevel level);
std::optional<DiagnosticLogLevel> fromRawValue(int raw);
}  // namespace DiagnosticLogLevels

class DiagnosticsViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kDiagnosticsWindowClosed = "DiagnosticsWindowClosed";

    explicit DiagnosticsViewController(std::shared_ptr<ILogLevelControl> trayManager, QWidget* parent = nullptr);
    ~DiagnosticsViewController() override;

    DiagnosticLogLevel loggingLevel() const { return loggingLevel_; }
    QComboBox* debugLogLevelMenu() const;
    QPushButton* submitButton() const;
    QPushButton* cancelButton() const;

public slots:
    void updateCurrentLogLevel();
    void SubmitButton();
    void CancelButton();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void debugLogLevel(int index);

private:
    std::unique_ptr<Ui::DiagnosticsViewController> ui_;
    std::shared_ptr<ILogLevelControl> trayManager_;
    DiagnosticLogLevel loggingLevel_ = DiagnosticLogLevel::Error;
};
