// The system-log sink: priority per level and the text it hands over.
#include "utils/linux/ios_log_sink.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <utility>
#include <vector>

#include "utils/log_message.h"

namespace {

// Replaces the system-log write with a recorder, so the tests can see the priority and text the
// sink would hand over.
class CapturingSink : public IOSLogSink {
public:
    CapturingSink() : IOSLogSink("test") {}
    std::vector<std::pair<int, std::string>> written;

protected:
    void write(int priority, const std::string& text) override { written.emplace_back(priority, text); }
};

}  // namespace

TEST(IOSLogSink, PriorityPerLevel) {
    const std::pair<LogLevel, int> table[] = {
        {LL_FATAL, LOG_CRIT},   {LL_ALERT, LOG_ERR},    {LL_CRITICAL, LOG_CRIT}, {LL_ERROR, LOG_ERR},
        {LL_WARN, LOG_NOTICE},  {LL_NOTICE, LOG_NOTICE}, {LL_INFO, LOG_NOTICE},  {LL_DEBUG, LOG_DEBUG},
        {LL_TRACE, LOG_DEBUG},  {LL_OFF, LOG_NOTICE},    {99, LOG_NOTICE},
    };
    // The table covers every level plus LL_OFF and the out-of-range value 99, both of which fall
    // back to LOG_NOTICE. Streaming the level names the failing row.
    for (const auto& [level, priority] : table) EXPECT_EQ(IOSLogSink::priorityFor(level), priority) << level;
}

TEST(IOSLogSink, HandsOverThreadModuleLineAndText) {
    CapturingSink sink;
    EXPECT_EQ(sink.getLogSinkIndex(), 5);
    EXPECT_EQ(sink.getCategory(), "test");
    LogMessage message;
    message.line = 44;
    message.level = LL_CRITICAL;
    message.module = "RawNetworkInterface";
    message.text = "pcap closed";
    message.threadId = static_cast<pthread_t>(0xabc);
    sink.log(&message);
    // A null message writes nothing, so only the first log call shows up in written.
    sink.log(nullptr);
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_EQ(sink.written[0].first, LOG_CRIT);
    // The expected text is the thread id in hex inside brackets, then module and line in
    // parentheses, then the text with a trailing newline.
    EXPECT_EQ(sink.written[0].second, "[0xabc] (RawNetworkInterface:44) pcap closed\n");
}
