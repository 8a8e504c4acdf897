// Qt Widgets for tests: one QApplication per test program, simulated typing, and screenshots of
// the whole X screen (Xvfb) kept under the build folder.
#pragma once

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QProcess>

#include <string>

#include "tests/support/qt_test_app.h"

inline QApplication& qtWidgetTestApp() {
    static int argc = 1;
    static char name[] = "velmora_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                   ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                   : new QApplication(argc, argv);
    return *app;
}

#define VELMORA_QT_WIDGET_TEST_APPLICATION() \
    [[maybe_unused]] static QApplication& qtWidgetTestApplication_ = qtWidgetTestApp()

// One key press and release on the widget; text empty for keys such as Backspace.
inline void pressKey(QWidget* widget, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &release);
}

inline void typeText(QWidget* widget, const QString& text) {
    for (QChar c : text) pressKey(widget, 0, QString(c));
}

// The X screen as $VELMORA_BINARY_DIR/screenshots/<name>.png (imagemagick's import); the path,
// or empty when there is no display or no build folder.
inline std::string saveScreenshot(const std::string& name) {
    const char* build = desktopEnv("VELMORA_BINARY_DIR");
    if (!build || !desktopEnv("DISPLAY")) return {};
    qtRunFor(300);  // let the windows paint
    QString dir = QString::fromUtf8(build) + "/screenshots";
    QDir().mkpath(dir);
    QString path = dir + "/" + QString::fromStdString(name) + ".png";
    if (QProcess::execute("import", {"-window", "root", path}) != 0) return {};
    return path.toStdString();
}
