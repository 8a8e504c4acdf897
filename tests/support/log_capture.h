// Test fake: a sink that records the lines logged through the process-wide dispatcher, so tests
// can check which lines a unit wrote. Creates the dispatcher when there is none.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log_dispatch.h"
#include "utils/log_sink.h"

class LogCapture : public ILogSink {
public:
  struct Line {
    std::string module;
    LogLevel level;
    std::string text;
  };

  // Attaches a capture sink in the given slot with the given default level.
  static std::shared_ptr<LogCapture> install(LogLevel level = LL_TRACE, int slot = 2) {
    if (!logCentral)
      logCentral = std::make_shared<LogDispatch>();
    auto capture = std::make_shared<LogCapture>(slot);
    std::shared_ptr<ILogSink> sink = capture;
    logCentral->attach(sink);
    logCentral->configure(sink, level);
    return capture;
  }

  explicit LogCapture(int slot) : slot_(slot) {}

  uint64_t getLogCount() override { return count_; }
  void setLogCount(uint64_t count) override { count_ = count; }
  int getLogSinkIndex() override { return slot_; }
  void log(LogMessage* message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({message->module, message->level, message->text});
    ++count_;
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Texts logged by one module, in order.
  std::vector<std::string> texts(const std::string& module) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.module == module)
        out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

private:
  int slot_;
  uint64_t count_ = 0;
  std::mutex mutex_;
  std::vector<Line> lines_;
};
