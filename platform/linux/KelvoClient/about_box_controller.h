// AboutBoxController: the About window ("AboutBoxControllerID"): product name, version and
// copyright. The version text is built from the application's information values when the
// window is shown. Closing it by any means posts "AboutWindowClosed" on the application's
// notification center; whoever made the window decides whether it is deleted on close.
#pragma once

#include <QString>
#include <QWidget>

#include <map>
#include <memory>

namespace Ui {
class AboutBoxController;
}
class QLabel;
class QPushButton;

// The application's information values by key ("CFBundleShortVersionString", "CFBundleVersion",
// "TRAY_MAJOR_VER", "TRAY_MINOR_VER", "TRAY_PATCH_VER", "BUILD_NUMBER",
// "NSHumanReadableCopyright"); a missing key is absent.
using InfoDictionary = std::map<QString, QString>;

class AboutBoxController : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kAboutWindowClosed = "AboutWindowClosed";

    // The build's values.
    static InfoDictionary applicationInfoDictionary();
    // "Version: <short>.<build>", or "<major>.<minor>.<patch> <build>" when all four tray keys exist.
    static QString versionText(const InfoDictionary& info);

    explicit AboutBoxController(InfoDictionary info = applicationInfoDictionary(), QWidget* parent = nullptr);
    ~AboutBoxController() override;

    QLabel* statusbarAppVersion() const;
    QLabel* copyrightLabel() const;
    QPushButton* closeButton() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::AboutBoxController> ui_;
    InfoDictionary info_;
};
