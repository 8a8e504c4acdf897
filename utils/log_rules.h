// A log rule: selects modules by a case-insensitive regular expression and gives levels per sink.
#pragma once

#include <jsoncpp/json/json.h>

#include <regex>

class LogRule {
public:
    // Keys "regex" (default ".*"), "default", and one per sink name; values are level names.
    // Throws std::regex_error for an invalid pattern.
    explicit LogRule(Json::Value& object);
    virtual ~LogRule() {}

    std::regex pattern;
    int maxLevel = -1;
    int sinkLevels[6] = {-1, -1, -1, -1, -1, -1};
};
