#include <string>

#include "utils/log_dispatch.h"
#include "utils/log_rules.h"
#include "utils/tjson.h"

LogRule::LogRule(Json::Value& object) {
    std::string regex = ".*";
    if (object.isObject() && object.isMember("regex")) regex = object["regex"].asString();
    pattern = std::regex(regex, std::regex::ECMAScript | std::regex::icase);
    int fallback = -1;
    if (object.isObject() && object.isMember("default")) fallback = StringToLogLevel(object["default"].asString());
    maxLevel = fallback;
    for (int i = 0; i < kLogSinkCount; ++i) {
        sinkLevels[i] = fallback;
        if (object.isObject() && object.isMember(LogSinkName(i)))
            sinkLevels[i] = StringToLogLevel(object[LogSinkName(i)].asString());
    }
}

void LogDispatch::setSeverity(int source) {
    std::lock_guard<Mutex> guard(rulesLock_);
    if (source < 0 || source >= static_cast<int>(sources_.size())) return;
    LogSourceInfo& entry = sources_[source];
    entry.level = LL_OFF;
    for (int& level : entry.sinkLevels) level = LL_OFF;
    for (const LogRule& rule : rules_) {
        if (!std::regex_match(entry.module, rule.pattern)) continue;
        for (int i = 0; i < kLogSinkCount; ++i)
            if (LogSinkListSelects(entry.sinks, i)) entry.sinkLevels[i] = rule.sinkLevels[i];
        break;
    }
    for (int i = 0; i < kLogSinkCount; ++i)
        if (defaultConfigured_[i] && LogSinkListSelects(entry.sinks, i)) entry.sinkLevels[i] = defaultLevels_[i];
    for (int level : entry.sinkLevels)
        if (level > entry.level) entry.level = level;
}

bool LogDispatch::configure(T::JsonWrapper& rules) {
    if (!rules.isArray()) return false;
    {
        std::lock_guard<Mutex> guard(rulesLock_);
        rules_.clear();
        for (Json::Value::ArrayIndex i = 0; i < rules.size(); ++i) rules_.emplace_back(rules[i]);
    }
    return recomputeAll();
}

bool LogDispatch::configure(std::string& text) {
    T::JsonWrapper rules(text);
    return configure(rules);
}

bool LogDispatch::configure(std::shared_ptr<ILogSink>& sink, LogLevel level) {
    if (!sink) return false;
    return configure(sink.get(), level);
}

bool LogDispatch::configure(ILogSink* sink, LogLevel level) {
    {
        std::lock_guard<Mutex> guard(rulesLock_);
        if (sink == nullptr) {
            for (int i = 0; i < kLogSinkCount; ++i) {
                defaultLevels_[i] = level;
                defaultConfigured_[i] = true;
            }
        } else {
            const int index = sink->getLogSinkIndex();
            if (index < 0 || index >= kLogSinkCount) return false;
            defaultLevels_[index] = level;
            defaultConfigured_[index] = true;
        }
    }
    return recomputeAll();
}

bool LogDispatch::configure(LogLevel level) { return configure(static_cast<ILogSink*>(nullptr), level); }

bool LogDispatch::reset() {
    {
        std::lock_guard<Mutex> guard(rulesLock_);
        rules_.clear();
        for (int i = 0; i < kLogSinkCount; ++i) {
            defaultLevels_[i] = -1;
            defaultConfigured_[i] = false;
        }
    }
    return recomputeAll();
}
