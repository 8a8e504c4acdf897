#include "about_box_controller.h"

#include <QCloseEvent>
#include <QShowEvent>

#include "app_notification_center.h"
#include "build_info.h"
#include "ui_about_box_controller.h"

// Every key is filled from build constants, so versionText on this dictionary always takes the
// four-part branch.
InfoDictionary AboutBoxController::applicationInfoDictionary() {
    return {
        {"CFBundleShortVersionString", KELVO_CLIENT_VERSION},
        {"CFBundleVersion", KELVO_CLIENT_BUILD_NUMBER},
        {"TRAY_MAJOR_VER", KELVO_CLIENT_VERSION_MAJOR},
        {"TRAY_MINOR_VER", KELVO_CLIENT_VERSION_MINOR},
        {"TRAY_PATCH_VER", KELVO_CLIENT_VERSION_PATCH},
        {"BUILD_NUMBER", KELVO_CLIENT_BUILD_NUMBER},
        {"NSHumanReadableCopyright", QString::fromUtf8(KELVO_CLIENT_COPYRIGHT)},
    };
}

// The lambda turns a missing key into nullopt, so the choice between the two forms depends only on
// which keys are present.
QString AboutBoxController::versionText(const InfoDictionary& info) {
    const auto value = [&info](const char* key) -> std::optional<QString> {
        auto it = info.find(QString::fromLatin1(key));
        if (it == info.end())
            return std::nullopt;
        return it->second;
    };
    auto major = value("TRAY_MAJOR_VER");
    auto minor = value("TRAY_MINOR_VER");
    auto patch = value("TRAY_PATCH_VER");
    auto build = value("BUILD_NUMBER");
    // All four keys must exist; for example major "2", minor "5", patch "1" and build "340" give
    // "2.5.1 340".
    if (major && minor && patch && build)
        return *major + "." + *minor + "." + *patch + " " + *build;
    return tr("Version: ") + value("CFBundleShortVersionString").value_or("?") + "." +
           value("CFBundleVersion").value_or("?");
}

AboutBoxController::AboutBoxController(InfoDictionary info, QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::AboutBoxController>()), info_(std::move(info)) {
    ui_->setupUi(this);
    auto copyright = info_.find("NSHumanReadableCopyright");
    ui_->copyrightLabel->setText(copyright == info_.end() ? QString() : copyright->second);
    connect(ui_->closeButton, &QPushButton::clicked, this, &QWidget::close);
}

AboutBoxController::~AboutBoxController() = default;

QLabel* AboutBoxController::statusbarAppVersion() const { return ui_->statusbarAppVersion; }
QLabel* AboutBoxController::copyrightLabel() const { return ui_->copyrightLabel; }
QPushButton* AboutBoxController::closeButton() const { return ui_->closeButton; }

void AboutBoxController::showEvent(QShowEvent* event) {
    ui_->statusbarAppVersion->setText(versionText(info_));
    QWidget::showEvent(event);
}

void AboutBoxController::closeEvent(QCloseEvent* event) {
    // The base handler runs first so that the event's acceptance is settled before the
    // notification is decided; an ignored close posts nothing.
    QWidget::closeEvent(event);
    if (event->isAccepted())
        AppNotificationCenter::defaultCenter().post(QString::fromLatin1(kAboutWindowClosed));
}
