// labels: asan
// Log rules and per-sink default levels: which level each sink takes from each source.
#include "utils/log_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "utils/exception.h"
#include "utils/log_dispatch.h"
#include "utils/tjson.h"

namespace {

using Levels = std::array<int, 6>;

// A dispatcher of its own (not the process-wide one) whose table the test can read.
class Dispatch : public LogDispatch {
public:
    int add(const char* module, const char* sinks = "") {
        LogSourceInfo info;
        info.module = module;
        info.sinks = sinks;
        return registerSource(info);
    }
    Levels levels(int index) {
        Levels out;
        for (int i = 0; i < 6; ++i) out[i] = sources_[index].sinkLevels[i];
        return out;
    }
    bool rules(const std::string& text) {
        T::JsonWrapper json(text);
        return configure(json);
    }
};

class Sink : public ILogSink {
public:
    explicit Sink(int index) : index(index) {}
    uint64_t getLogCount() override { return 0; }
    void setLogCount(uint64_t) override {}
    int getLogSinkIndex() override { return index; }
    void log(LogMessage*) override {}
    int index;
};

const Levels kOff = {-1, -1, -1, -1, -1, -1};

LogRule rule(const std::string& text) {
    T::JsonWrapper json(text);
    return LogRule(json);
}

}  // namespace

TEST(LogRule, BuildsLevelsFromTheObject) {
    struct Case {
        const char* json;
        int max;
        Levels sinks;
    };
    const Case cases[] = {
        {R"({})", -1, kOff},
        {R"({"console":"debug"})", 7, {7, -1, -1, -1, -1, -1}},
        {R"({"default":"info","syslog":"error"})", 6, {6, 6, 6, 3, 6, 6}},
        {R"({"default":"warn","ios-log":"trace"})", 8, {4, 4, 4, 4, 4, 8}},
        {R"({"rolling-file":"Debug","gelf":"fatal","android-log":"notice"})", 7, {-1, 7, 0, -1, 5, -1}},
        // Levels are names: numbers, "warning" and other texts are off.
        {R"({"default":"warning","console":7,"syslog":{"a":1}})", -1, kOff},
    };
    for (const Case& c : cases) {
        LogRule r = rule(c.json);
        EXPECT_EQ(r.maxLevel, c.max) << c.json;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(r.sinkLevels[i], c.sinks[i]) << c.json << " sink " << i;
    }
}

TEST(LogRule, PatternMatchesWholeNamesIgnoringCase) {
    LogRule ipc = rule(R"({"regex":"ipc"})");
    EXPECT_TRUE(std::regex_match("IPC", ipc.pattern));
    EXPECT_FALSE(std::regex_match("IpcServerThread", ipc.pattern));
    LogRule any = rule(R"({})");
    EXPECT_TRUE(std::regex_match("anything", any.pattern));
    EXPECT_THROW(rule(R"({"regex":"state(["})"), std::regex_error);
    EXPECT_THROW(rule(R"({"regex":["a"]})"), std::regex_error);
}

TEST(LogRules, NothingConfiguredMeansOff) {
    Dispatch d;
    const int s = d.add("Anything");
    EXPECT_EQ(d.getLogLevel(s), -1);
    EXPECT_EQ(d.levels(s), kOff);
}

TEST(LogRules, ConfiguredDefaultsPerSink) {
    Dispatch d;
    const int early = d.add("Early");
    std::shared_ptr<ILogSink> rolling = std::make_shared<Sink>(1);
    ASSERT_TRUE(d.configure(LL_ERROR));
    ASSERT_TRUE(d.configure(rolling, LL_DEBUG));
    const int late = d.add("Late");
    for (int s : {early, late}) {
        EXPECT_EQ(d.levels(s), (Levels{3, 7, 3, 3, 3, 3}));
        EXPECT_EQ(d.getLogLevel(s), 7);
    }
    std::shared_ptr<ILogSink> none;
    EXPECT_FALSE(d.configure(none, LL_DEBUG));
    Sink console(0);
    ASSERT_TRUE(d.configure(&console, LL_OFF));
    EXPECT_EQ(d.levels(early), (Levels{-1, 7, 3, 3, 3, 3}));
}

TEST(LogRules, RuleTable) {
    struct Case {
        const char* rules;
        const char* module;
        const char* sinks;
        Levels expected;
    };
    const Case cases[] = {
        // The first rule matching the whole name, in any case, decides.
        {R"([{"regex":"state.*","rolling-file":"debug"},{"default":"error"}])", "StateManager", "",
         {-1, 7, -1, -1, -1, -1}},
        {R"([{"regex":"state.*","rolling-file":"debug"},{"default":"error"}])", "tTravo", "", {3, 3, 3, 3, 3, 3}},
        {R"([{"regex":"ipc","default":"trace"},{"default":"error"}])", "IPC", "", {8, 8, 8, 8, 8, 8}},
        {R"([{"regex":"ipc","default":"trace"},{"default":"error"}])", "IpcServerThread", "", {3, 3, 3, 3, 3, 3}},
        {R"([{"regex":"ipc","default":"trace"}])", "IpcServerThread", "", kOff},
        {R"([{"regex":"a.*","console":"info"},{"regex":"ab","console":"trace"}])", "AB", "",
         {6, -1, -1, -1, -1, -1}},
        // A source with a sink list takes levels only for the sinks it names.
        {R"([{"default":"debug"}])", "M", "console,syslog", {7, -1, -1, 7, -1, -1}},
        {R"([])", "M", "", kOff},
    };
    for (const Case& c : cases) {
        Dispatch d;
        const int s = d.add(c.module, c.sinks);
        ASSERT_TRUE(d.rules(c.rules)) << c.rules;
        EXPECT_EQ(d.levels(s), c.expected) << c.rules << " / " << c.module;
    }
}

TEST(LogRules, ConfiguredDefaultBeatsAMatchingRule) {
    Dispatch d;
    const int s = d.add("StateManager");
    const int listed = d.add("Quiet", "console");
    ASSERT_TRUE(d.rules(R"([{"default":"trace"}])"));
    std::shared_ptr<ILogSink> rolling = std::make_shared<Sink>(1);
    ASSERT_TRUE(d.configure(rolling, LL_ERROR));
    EXPECT_EQ(d.levels(s), (Levels{8, 3, 8, 8, 8, 8}));
    // The default applies only to sinks the source takes part in.
    EXPECT_EQ(d.levels(listed), (Levels{8, -1, -1, -1, -1, -1}));

    ASSERT_TRUE(d.reset());
    EXPECT_EQ(d.levels(s), kOff);
    EXPECT_EQ(d.getLogLevel(s), -1);
}

TEST(LogRules, ABadRuleSetChangesNothing) {
    Dispatch d;
    const int s = d.add("StateManager");
    ASSERT_TRUE(d.rules(R"([{"default":"info"}])"));
    const Levels before = d.levels(s);

    // An invalid expression anywhere in the list refuses the whole list.
    EXPECT_THROW(d.rules(R"([{"regex":"x","default":"debug"},{"regex":"(","default":"trace"}])"), std::regex_error);
    EXPECT_EQ(d.levels(s), before);
    // Not an array, or an element that is not an object: refused.
    EXPECT_FALSE(d.rules(R"({"default":"debug"})"));
    EXPECT_FALSE(d.rules(R"([{"default":"debug"}, 7])"));
    EXPECT_EQ(d.levels(s), before);
    // Text that is not JSON.
    std::string text = "[{";
    EXPECT_THROW(d.configure(text), T::Exception);
    EXPECT_EQ(d.levels(s), before);

    // The old rules are still in force for sources registered afterwards.
    EXPECT_EQ(d.levels(d.add("Later")), before);

    std::string good = R"([{"default":"debug"}])";
    EXPECT_TRUE(d.configure(good));
    EXPECT_EQ(d.levels(s), (Levels{7, 7, 7, 7, 7, 7}));
}
