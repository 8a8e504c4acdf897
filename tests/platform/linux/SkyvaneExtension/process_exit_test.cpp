// The agent's end of process: the lines still queued in the log reach their sink before the
// process ends, and a sink that cannot write does not hold the process for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"
#include "tests/support/temp_dir.h"
#include "utils/log_dispatch.h"

namespace {

// Appends each line to a file, slowly (or never, when stuck).
class SlowFileSink : public ILogSink {
public:
    SlowFileSink(const std::string& path, bool stuck)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)), stuck_(stuck) {}
    uint64_t getLogCount() override { return count_; }
    void setLogCount(uint64_t count) override { count_ = count; }
    int getLogSinkIndex() override { return LOG_SINK_ROLLING_FILE; }
    void log(LogMessage* m) override {
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (stuck_);
        const std::string line = m->text + "\n";
        if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++count_;
    }

private:
    int fd_;
    bool stuck_;
    uint64_t count_ = 0;
};

// In the child: 20 lines queued without waiting for their delivery, then the agent's exit.
void logThenExit(const std::string& path, bool stuck) {
    auto dispatch = std::make_shared<LogDispatch>();
    std::atomic_store(&logCentral, dispatch);
    std::shared_ptr<ILogSink> sink = std::make_shared<SlowFileSink>(path, stuck);
    dispatch->attach(sink);
    dispatch->configure(sink, LL_DEBUG);
    LogSource source("Ending", nullptr);
    for (int i = 0; i < 20; ++i) source.log(LL_INFO, __FILE__, __LINE__, "line " + std::to_string(i), false);
    ProviderEnvironment::standard().exitProcess(3);
}

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ProcessExit, TheLogWritesOutWhatItHoldsBeforeTheProcessEnds) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "agent.log";
    EXPECT_EXIT(logThenExit(path, false), ::testing::ExitedWithCode(3), "");
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 19");
}

TEST(ProcessExit, AStuckSinkDoesNotHoldTheProcess) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "agent.log";
    EXPECT_EXIT(logThenExit(path, true), ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(linesOf(path).empty());
}

}  // namespace
