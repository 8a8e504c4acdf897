// Qt for tests: one QCoreApplication per test program, and waiting on its event loop.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <cstdlib>
#include <functional>

inline QCoreApplication& qtTestApp() {
    static int argc = 1;
    static char name[] = "velmora_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds or `timeoutMs` passed; returns `done()`.
inline bool qtWaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    qtTestApp();
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Runs the event loop for `ms`.
inline void qtRunFor(int ms) {
    qtWaitFor([] { return false; }, ms);
}

// Makes the application at start-up, for test programs that build Qt objects before any wait.
#define VELMORA_QT_TEST_APPLICATION() [[maybe_unused]] static QCoreApplication& qtTestApplication_ = qtTestApp()

// The desktop environment of tests/support/desktop_env.sh, or empty outside it.
inline const char* desktopEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}
