// Log rules and the dispatcher's run-time level configuration.
#include <string>
#include <utility>
#include <vector>

#include "utils/constants.h"
#include "utils/log_dispatch.h"
#include "utils/log_rules.h"
#include "utils/tjson.h"

namespace {

// A level is given by its name; anything else (numbers, objects, unknown names) is off.
int levelOf(const Json::Value& value) { return value.isString() ? StringToLogLevel(value.asString()) : LL_OFF; }

}  // namespace

// Builds the pattern first, then the six sink levels. Each sink level starts at the default key's
// level (off when absent) and is replaced by its own sink-name key; maxLevel is the highest of
// them. Example: default set to "info" and syslog set to "debug" give 6 for five sinks, 7 for
// syslog, and maxLevel 7.
LogRule::LogRule(Json::Value& object) {
    static const std::string regexKey = getCommonString(CS_LOG_RULE_REGEX);
    static const std::string defaultKey = getCommonString(CS_LOG_RULE_DEFAULT);
    std::string regex = ".*";
    int fallback = LL_OFF;
    if (object.isObject()) {
        if (object.isMember(regexKey)) {
            const Json::Value& text = object[regexKey];
            // A pattern that is not a string is refused with the same exception type as an invalid
            // pattern, so callers of configure see only one kind of failure.
            if (!text.isString()) throw std::regex_error(std::regex_constants::error_complexity);
            regex = text.asString();
        }
        if (object.isMember(defaultKey)) fallback = levelOf(object[defaultKey]);
    }
    // With icase, a pattern such as "net.*" also selects "NetIo".
    pattern = std::regex(regex, std::regex::ECMAScript | std::regex::icase);

    maxLevel = fallback;
    for (int i = 0; i < kLogSinkCount; ++i) {
        sinkLevels[i] = fallback;
        if (object.isObject() && object.isMember(LogSinkName(i))) sinkLevels[i] = levelOf(object[LogSinkName(i)]);
        if (sinkLevels[i] > maxLevel) maxLevel = sinkLevels[i];
    }
}

// Recomputes one source's levels from scratch. All sinks start off, the first matching rule fills
// the sinks that the source's list selects, and then the configured defaults apply. The source
// level becomes the highest sink level. Example: module "NetIo" with sinks "syslog", under the
// rule above and with no defaults, gets 7 for syslog, -1 elsewhere, and level 7.
void LogDispatch::setSeverity(int source) {
    std::lock_guard<Mutex> guard(rulesLock_);
    if (source < 0 || source >= static_cast<int>(sources_.size())) return;
    LogSourceInfo& entry = sources_[source];
    entry.level = LL_OFF;
    for (int& level : entry.sinkLevels) level = LL_OFF;

    // The first rule whose pattern matches the whole module name decides.
    for (const LogRule& rule : rules_) {
        if (!std::regex_match(entry.module, rule.pattern)) continue;
        for (int i = 0; i < kLogSinkCount; ++i)
            if (LogSinkListSelects(entry.sinks, i)) entry.sinkLevels[i] = rule.sinkLevels[i];
        break;
    }
    // A configured per-sink default overrides every rule for that sink.
    for (int i = 0; i < kLogSinkCount; ++i)
        if (defaultConfigured_[i] && LogSinkListSelects(entry.sinks, i)) entry.sinkLevels[i] = defaultLevels_[i];
    for (int level : entry.sinkLevels)
        if (level > entry.level) entry.level = level;
}

bool LogDispatch::configure(T::JsonWrapper& rules) {
    if (!rules.isArray()) return false;
    // Build the whole list first: a bad element refuses the set and leaves the rules in force.
    std::vector<LogRule> built;
    built.reserve(rules.size());
    for (Json::Value::ArrayIndex i = 0; i < rules.size(); ++i) {
        if (!rules[i].isObject()) return false;
        built.emplace_back(rules[i]);  // std::regex_error propagates
    }
    {
        std::lock_guard<Mutex> guard(rulesLock_);
        rules_ = std::move(built);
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
        // A null sink sets the default for all six sinks; this is how configure(level) gives every
        // sink one level.
        if (sink == nullptr) {
            for (int i = 0; i < kLogSinkCount; ++i) {
                defaultLevels_[i] = level;
                defaultConfigured_[i] = true;
            }
        } else {
            const int index = sink->getLogSinkIndex();
            // A sink that reports an index outside 0..5 changes nothing and gets false.
            if (index < 0 || index >= kLogSinkCount) return false;
            defaultLevels_[index] = level;
            defaultConfigured_[index] = true;
        }
    }
    return recomputeAll();
}

bool LogDispatch::configure(LogLevel level) { return configure(static_cast<ILogSink*>(nullptr), level); }

// Clears the rules and every configured default, so setSeverity afterwards leaves every sink of
// every source at off.
bool LogDispatch::reset() {
    {
        std::lock_guard<Mutex> guard(rulesLock_);
        rules_.clear();
        for (int i = 0; i < kLogSinkCount; ++i) {
            defaultLevels_[i] = LL_OFF;
            defaultConfigured_[i] = false;
        }
    }
    return recomputeAll();
}
