// For tests of the Qt application code: one QCoreApplication for the test program (made by a
// global test environment) and a wait that runs the event loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <functional>
#include <memory>

class QtTestApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "velmora_app_test";
            static char* argv[] = {name, nullptr};
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }

    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

// Runs the event loop until condition() holds or ms have passed; the condition's last value.
inline bool runEventsUntil(const std::function<bool()>& condition, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop for ms.
inline void runEventsFor(int ms) {
    runEventsUntil([] { return false; }, ms);
}

#define VELMORA_QT_TEST_APPLICATION() \
    static ::testing::Environment* const qtTestApplication_ = ::testing::AddGlobalTestEnvironment(new QtTestApplication)
