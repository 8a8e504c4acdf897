// gtest fixture for tests of a core built on fakes: a capture of the log and one TravoHarness.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/log_capture.h"
#include "tests/support/travo_harness.h"

namespace travotest {

class TravoFixture : public ::testing::Test {
protected:
    explicit TravoFixture(LogLevel captureLevel = LL_DEBUG) : captureLevel_(captureLevel) {}

    void SetUp() override { capture = LogCapture::install(captureLevel_); }
    // The core goes first, so the lines its threads write while stopping are still captured.
    void TearDown() override {
        h.reset();
        if (logCentral) {
            std::shared_ptr<ILogSink> sink = capture;
            logCentral->detach(sink);
        }
    }
    // A new core; the old one goes first, since each harness makes its own folder current.
    void fresh() {
        h.reset();
        h = std::make_unique<TravoHarness>();
    }

    std::shared_ptr<LogCapture> capture;
    std::unique_ptr<TravoHarness> h = std::make_unique<TravoHarness>();

private:
    LogLevel captureLevel_;
};

}  // namespace travotest
