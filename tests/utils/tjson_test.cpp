// labels: asan
#include "utils/tjson.h"

#include "utils/exception.h"

#include <gtest/gtest.h>

namespace {

// Parses text that is expected to fail and returns the exception's message. A successful parse is
// recorded as a test failure and yields an empty string, so the caller's prefix checks fail as
// well.
std::string parseError(const std::string& text) {
  try {
    T::JsonWrapper w(text);
  } catch (const T::Exception& e) {
    EXPECT_EQ("T::Exception", e.getType());
    return e.what();
  }
  ADD_FAILURE() << "parsed: " << text;
  return std::string();
}

TEST(JsonWrapper, ParsesDocuments) {
  T::JsonWrapper w(std::string(R"({"a": "x", "n": 5, "list": [1, 2]})"));
  EXPECT_TRUE(w.isMember("a"));
  EXPECT_EQ("x", w["a"].asString());
  EXPECT_EQ(5u, w["n"].asUInt());
  EXPECT_EQ(2u, w["list"].size());
  T::JsonWrapper c("[true]");
  EXPECT_TRUE(c.isArray());
  EXPECT_TRUE(T::JsonWrapper().isNull());
}

// The excerpt rule shown by these cases: text of up to 30 characters is quoted whole, while a
// 31-character text is cut to its first 25 characters followed by "...".
TEST(JsonWrapper, ParseErrorExcerpt) {
  struct Case {
    std::string text, excerpt;
  } cases[] = {
      {std::string(29, 'x') + "{", std::string(29, 'x') + "{"},
      {"{" + std::string(30, 'x'), "{" + std::string(24, 'x') + "..."},
      {"", ""},
      {"{\"a\":", "{\"a\":"},
  };
  for (const Case& c : cases) {
    std::string message = parseError(c.text);
    std::string prefix = "failed to parse string \"" + c.excerpt + "\" as a JSON object: ";
    // rfind with position 0 returns 0 only when the message begins with the prefix.
    EXPECT_EQ(0u, message.rfind(prefix, 0)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "reader's error text missing";
  }
}

TEST(JsonWrapper, DeepNestingIsAnError) {
  // Only the start of the excerpt is checked, because 100000 characters go past the quoting limit
  // and are cut.
  std::string deep(100000, '[');
  std::string message = parseError(deep);
  EXPECT_EQ(0u, message.rfind("failed to parse string \"[[[[", 0));
}

TEST(JsonWrapper, ParseReplacesValue) {
  T::JsonWrapper w(std::string(R"({"a": 1})"));
  w.parse("[1, 2, 3]");
  EXPECT_TRUE(w.isArray());
  EXPECT_FALSE(w.isObject());
  EXPECT_THROW(w.parse("nope"), T::Exception);
}

TEST(JsonWrapper, Assignment) {
  T::JsonWrapper w(std::string(R"({"a": [1, 2]})"));
  const Json::Value& self = w;
  // Assigning the wrapper's own value through its base reference must leave the content intact.
  w = self;
  EXPECT_EQ(2u, w["a"].size());
  Json::Value other(Json::objectValue);
  other["b"] = "c";
  w = other;
  EXPECT_FALSE(w.isMember("a"));
  EXPECT_EQ("c", w["b"].asString());
  T::JsonWrapper scalar(std::string("42"));
  scalar = other;
  EXPECT_EQ("c", scalar["b"].asString());
  T::JsonWrapper copy(w);
  copy = w;
  EXPECT_EQ("c", copy["b"].asString());
}

TEST(JsonWrapper, Formatting) {
  T::JsonWrapper w;
  w["k"] = "v";
  EXPECT_EQ(w.toStyledString(), w.formatAsString());
  // formatAsText indents with a tab and ends without a newline.
  EXPECT_EQ("{\n\t\"k\" : \"v\"\n}", w.formatAsText());
  // The styled text parses back into an equal value.
  T::JsonWrapper back(w.formatAsString());
  EXPECT_EQ(w, back);
}

} // namespace
